#include "sync/pkg/identifier/identifier.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "base/error.h"
#include "base/panic.h"

namespace norvak::sync::identifier {
namespace {

bool IsCurrent(std::string_view id) {
  if (id.size() != 48 || id[4] != '_') return false;
  for (size_t i = 0; i < 4; ++i)
    if (id[i] < 'a' || id[i] > 'z') return false;
  for (size_t i = 5; i < id.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(id[i]))) return false;
  return true;
}

bool IsLegacy(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kBase62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Big-endian Base62 with one "0" per leading zero byte.
std::string Base62(std::vector<uint8_t> n) {
  size_t zeros = 0;
  while (zeros < n.size() && n[zeros] == 0) ++zeros;
  std::string digits;
  size_t start = zeros;
  while (start < n.size()) {
    uint32_t rem = 0;
    for (size_t i = start; i < n.size(); ++i) {
      uint32_t cur = (rem << 8) | n[i];
      n[i] = static_cast<uint8_t>(cur / 62);
      rem = cur % 62;
    }
    digits.push_back(kBase62[rem]);
    while (start < n.size() && n[start] == 0) ++start;
  }
  return std::string(zeros, '0') + std::string(digits.rbegin(), digits.rend());
}

}  // namespace

base::Result<std::string> New(std::string_view prefix) {
  if (prefix.size() != 4) return base::Error::New("incorrect prefix length");
  for (char c : prefix)
    if (c < 'a' || c > 'z') return base::Error::New("invalid prefix character");
  std::vector<uint8_t> random(32);
  size_t got = 0;
  while (got < random.size()) {
    ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap(base::Errno(errno), "unable to read random data");
    got += static_cast<size_t>(n);
  }
  std::string body = Base62(std::move(random));
  if (body.size() > 43) base::ThrowPanic("encoded random data length longer than expected");
  return std::string(prefix) + "_" + std::string(43 - body.size(), '0') + body;
}

bool IsValid(std::string_view id) { return IsCurrent(id) || IsLegacy(id); }

std::string Truncated(std::string_view id) {
  if (IsCurrent(id)) return std::string(id.substr(0, 13));
  if (IsLegacy(id)) return std::string(id.substr(0, 8));
  return "";
}

}  // namespace norvak::sync::identifier
