/*
 * Decides whether a host can use the SEALCELL mode by comparing the installed WSL and WSL kernel
 * versions with fixed minimums. A call for WSL 2 goes through the WSL check and reaches the kernel
 * check only if the first one passes; other modes are accepted without reading a version. Both
 * checks feed their own reader and parser into one shared template, which keeps the answers in a
 * process-wide cache behind a single mutex. An unreadable version counts as too old, while a
 * version text that cannot be parsed is returned as an error to the call that read it.
 */
#include "common/cmd/corehost/internal/engines/sealcell/sealcell.h"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/atoi.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::engines::sealcell {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("sealcell");
  return l;
}

// The comparisons and the logged minimums both come from these constants, so a change here moves
// the two together. The bounds are inclusive: 1.1.3 and 5.15 pass.
constexpr int64_t kMinWSLMajor = 1, kMinWSLMinor = 1, kMinWSLRevision = 3;
constexpr int64_t kMinKernelMajor = 5, kMinKernelMinor = 15;

std::string minWSLVersion() { return base::Sprintf("%d.%d.%d", kMinWSLMajor, kMinWSLMinor, kMinWSLRevision); }
std::string minKernelVersion() { return base::Sprintf("%d.%d", kMinKernelMajor, kMinKernelMinor); }

// One answer of the process-wide cache; ran is set before the answer is interpreted, so a
// failure is never retried.
struct check {
  // While this is false, valid means nothing; once it is true, valid is the final answer and stays
  // false after any failure.
  bool ran = false;
  bool valid = false;
};

struct cache {
  // Held through the whole check, including the read, so callers arriving meanwhile wait and then
  // find the answer in place.
  std::mutex mu;
  check version;
  check kernel;
};

cache& theCache() {
  // The object is never destroyed, so late callers during process exit still find a live mutex.
  static base::NoDestructor<cache> c;
  return *c;
}

// A decimal 64-bit integer with an optional sign, failing with the texts of the reader's own
// toolchain so that logs read the same on every host.

// What both checks share: how a failed reader is told and when the answer is kept.
struct versionCheck {
  const char* what;  // "WSL" or "WSL kernel"
  std::string minimum;
};

// Logs why an unreadable version counts as too old.
void logUnreadable(const versionCheck& vc, const base::Error& err) {
  // This known cause gets its own message; any other read error is logged with its text. Both
  // paths end as a plain "not supported".
  if (base::Is(err, windows::wslversion::ErrVersionNotSupported)) {
    log().Warnf("%s not supported; %s does not meet SEALCELL requirement (>= %s)", base::Quote("wsl --version"),
                vc.what, vc.minimum);
    return;
  }
  log().Warnf("getting %s version: %s; assuming %s does not meet SEALCELL requirement (>= %s)", vc.what, err, vc.what,
              vc.minimum);
}

bool logAnswer(const versionCheck& vc, const std::string& version, bool valid) {
  if (valid) {
    log().Infof("%s version (%s) meets SEALCELL requirement (>= %s)", vc.what, version, vc.minimum);
  } else {
    log().Warnf("%s version (%s) does not meet SEALCELL requirement (>= %s)", vc.what, version, vc.minimum);
  }
  return valid;
}

// Reads the version once per process; interpret turns the text into the answer or an error.
template <typename Read, typename Interpret>
base::Result<bool> cached(check& c, const versionCheck& vc, Read read, Interpret interpret) {
  // After a parse failure only the first caller sees the error. With "1.2" the first call returns
  // the error and later ones return false from here.
  if (c.ran) return c.valid;
  base::Result<std::string> version = read();
  c.ran = true;
  if (!version.ok()) {
    logUnreadable(vc, version.error());
    return false;
  }
  base::Result<bool> valid = interpret(*version);
  // Leaves before valid is written, so the cached answer stays false.
  if (!valid.ok()) return valid;
  c.valid = logAnswer(vc, *version, *valid);
  return c.valid;
}

}  // namespace

std::shared_ptr<Sealcell> NewSealcell(std::shared_ptr<windows::wslversion::WSLVersion> wslVersionGetter) {
  return std::make_shared<Sealcell>(std::move(wslVersionGetter));
}

base::Result<bool> Sealcell::IsSupportedOnHost(const base::Context& ctx, bool wsl2) {
  return isSupportedOnHost(ctx, wsl2);
}

// The answer is computed in a lambda so that each of its early returns still passes through the
// single span.End() below.
base::Result<bool> Sealcell::isSupportedOnHost(const base::Context& ctx, bool wsl2) {
  auto [sctx, span] = telemetry::NamedSpan(ctx, "sealcell_is_supported_on_host");
  auto answer = [&]() -> base::Result<bool> {
    if (!wsl2) return true;
    base::Result<bool> version = isValidWSLVersion(sctx);
    if (!version.ok()) {
      log().Warnf("checking WSL version for SEALCELL support: %v", version.error());
      return version.error();
    }
    if (!*version) return false;
    base::Result<bool> kernel = isValidWSLKernelVersion(sctx);
    if (!kernel.ok()) {
      log().Warnf("checking WSL kernel version for SEALCELL support: %v", kernel.error());
      return kernel.error();
    }
    return *kernel;
  }();
  span.End();
  return answer;
}

base::Result<bool> Sealcell::isValidWSLVersion(const base::Context& ctx) {
  cache& c = theCache();
  // The lock is released when this check returns and the kernel check takes it afresh; nesting the
  // two would deadlock on this non-recursive mutex.
  std::lock_guard lock(c.mu);
  return cached(
      c.version, {"WSL", minWSLVersion()}, [&] { return wslVersionGetter->GetWSLVersion(ctx); },
      [](const std::string& version) -> base::Result<bool> {
        std::vector<std::string> parts = base::Split(version, ".");
        if (parts.size() < 3) {
          return base::Errorf("invalid WSL version string %s (want <maj>.<min>.<rev>[.<patch>])", version);
        }
        int64_t n[3];
        for (int i = 0; i < 3; ++i) {
          base::Result<int64_t> v = base::ParseInt(parts[i]);
          if (!v.ok()) return v.error();
          n[i] = *v;
        }
        const auto [major, minor, revision] = n;
        // A lower part counts only when the higher ones are equal: 1.2.0 passes on its minor
        // although revision 0 is below 3, while 1.1.2 fails on the revision.
        return major > kMinWSLMajor || (major == kMinWSLMajor && minor > kMinWSLMinor) ||
               (major == kMinWSLMajor && minor == kMinWSLMinor && revision >= kMinWSLRevision);
      });
}

base::Result<bool> Sealcell::isValidWSLKernelVersion(const base::Context& ctx) {
  cache& c = theCache();
  std::lock_guard lock(c.mu);
  return cached(
      c.kernel, {"WSL kernel", minKernelVersion()}, [&] { return wslVersionGetter->GetKernelVersion(ctx); },
      [](const std::string& version) -> base::Result<bool> {
        std::vector<std::string> parts = base::Split(version, ".");
        if (parts.size() < 2) {
          return base::Errorf("invalid WSL kernel version string %s (missing major and/or minor number)", version);
        }
        base::Result<int64_t> major = base::ParseInt(parts[0]);
        if (!major.ok()) return major.error();
        base::Result<int64_t> minor = base::ParseInt(parts[1]);
        if (!minor.ok()) return minor.error();
        return *major > kMinKernelMajor || (*major == kMinKernelMajor && *minor >= kMinKernelMinor);
      });
}

namespace testing {
void ResetCache() {
  cache& c = theCache();
  std::lock_guard lock(c.mu);
  c.version = {};
  c.kernel = {};
}
}  // namespace testing

}  // namespace norvak::corehost::engines::sealcell
