/*
 * Gives the engine client's packages an error test, a trace-aware logger, random identifiers and
 * the pattern for annotation options. The logger and the pattern are built on first use and shared
 * from then on.
 */
#include "buildengine/util/engineutil/engineutil.h"

#include <sys/random.h>

#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "common/pkg/telemetry/trace.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::buildengine::util::engineutil {

namespace {

// Searches depth first through joined errors and then the single wrapped one; the depth limit ends
// the search on an extremely long or cyclic chain.
bool anySystem(const base::Error& err, int depth) {
  if (!err || depth > 10000) return false;
  if (dynamic_cast<const engineclient::errdefs::ErrSystem*>(err.get())) return true;
  for (const auto& m : err.UnwrapMulti()) {
    if (anySystem(m, depth + 1)) return true;
  }
  return anySystem(err.Unwrap(), depth + 1);
}

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

bool IsInternal(const base::Error& err) { return anySystem(err, 0); }

bool IsResourceExhausted(const base::Error&) { return false; }

const logger::ComponentLogger& L() {
  // NoDestructor leaves the logger usable by code that runs during program exit.
  static const base::NoDestructor<logger::ComponentLogger> l(logger::ProcessLogger());
  return *l;
}

logger::ComponentLogger GetLogger(const base::Context& ctx) {
  auto sc = telemetry::SpanContextFromContext(ctx);
  if (!sc.IsValid()) return L();
  return L().WithFields({{"traceID", hex(sc.trace_id.data(), sc.trace_id.size())},
                         {"spanID", hex(sc.span_id.data(), sc.span_id.size())}});
}

std::string NewID() {
  constexpr size_t kEntropyBytes = 17;
  constexpr size_t kMaxLength = 25;
  uint8_t b[kEntropyBytes];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full.
  while (got < kEntropyBytes) {
    ssize_t n = getrandom(b + got, kEntropyBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::ThrowPanic("failed to read random bytes: " + base::Errno(errno).Message());
    }
    got += static_cast<size_t>(n);
  }
  // With the top bit set the number lies between 2^135 and 2^136, which is always 27 digits in
  // base 36. Otherwise leading zeros could leave too few digits for the cut below.
  b[0] |= 0x80;
  // Repeated division of the big-endian number by 36 gives its digits, least significant first.
  std::string digits;
  uint8_t num[kEntropyBytes];
  std::memcpy(num, b, sizeof num);
  bool zero = false;
  while (!zero) {
    unsigned rem = 0;
    zero = true;
    for (auto& byte : num) {
      unsigned cur = rem * 256 + byte;
      // The quotient fits a byte: at most (35 * 256 + 255) / 36 = 255.
      byte = static_cast<uint8_t>(cur / 36);
      rem = cur % 36;
      if (byte) zero = false;
    }
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[rem];
  }
  std::string out(digits.rbegin(), digits.rend());
  // Drops the first digit, which the fixed top bit confines to 1 or 2, and also the last of the
  // 27.
  return out.substr(1, kMaxLength);
}

std::string ResolveToNonImageError::Message() const {
  return base::Sprintf("ref mutated by policy to non-image: %s://%s -> %s", "norvak-image", Ref, Updated);
}

const base::Regexp& AnnotationOptionPattern() {
  // Groups 1 and 2, the type and the platform, are optional; group 3 is the key and may itself
  // contain dots.
  static const base::NoDestructor<base::Regexp> re(
      base::Regexp::MustCompile(R"(^annotation(?:-([a-z-]+))?(?:\[([A-Za-z0-9_/-]+)\])?\.(\S+)$)"));
  return *re;
}

}  // namespace norvak::buildengine::util::engineutil
