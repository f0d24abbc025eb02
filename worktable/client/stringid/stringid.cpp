#include "worktable/client/stringid/stringid.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/panic.h"
#include "base/strings.h"

namespace norvak::worktable::stringid {

namespace {

void readRandom(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Without the random source no identifier can be made, and there is no way to report it.
    if (r < 0) base::ThrowPanic(base::Errno(errno));
    got += static_cast<size_t>(r);
  }
}

bool parsesAsInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string GenerateRandomID() {
  for (;;) {
    uint8_t b[32];
    readRandom(b, sizeof b);
    std::string id = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
    if (!parsesAsInt64(TruncateID(id))) return id;
  }
}

std::string TruncateID(std::string_view id) {
  if (auto colon = id.find(':'); colon != std::string_view::npos) id = id.substr(colon + 1);
  return std::string(id.substr(0, 12));
}

base::Error ValidateID(std::string_view id) {
  bool ok = id.size() == 64;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return base::Error::New("image ID '" + std::string(id) + "' is invalid");
  return {};
}

}  // namespace norvak::worktable::stringid
