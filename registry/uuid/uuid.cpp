#include "registry/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <thread>

#include "base/format.h"
#include "base/panic.h"

namespace norvak::registry::uuid {
namespace {

constexpr int kMaxRetries = 9;
constexpr auto kBackoff = std::chrono::milliseconds(10);

bool retryable(const base::Error& err) { return base::ErrnoOf(err) == EPERM; }

}  // namespace

std::function<void(const std::string&)> Loggerf = [](const std::string&) {};

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

UUID GenerateWith(const RandomSource& source, const Sleeper& sleep) {
  UUID u;
  size_t have = 0;
  base::Duration slept{};
  for (int attempt = 0;; attempt++) {
    if (attempt > 0) {
      auto pause = std::chrono::duration_cast<base::Duration>(kBackoff * attempt);
      sleep(pause);
      slept += pause;
    }
    base::Error err;
    while (have < u.bytes.size()) {
      auto n = source(u.bytes.data() + have, u.bytes.size() - have);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      have += *n;
    }
    if (!err) {
      u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
      u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
      return u;
    }
    if (retryable(err) && attempt < kMaxRetries) {
      Loggerf(base::Sprintf("error generating version 4 uuid, retrying: %v", err));
      continue;
    }
    base::ThrowPanic(base::Errorf("error reading random number generator, retried for %v: %v",
                                  base::FormatDuration(slept), err));
  }
}

UUID Generate() {
  return GenerateWith(
      [](uint8_t* buf, size_t n) -> base::Result<size_t> {
        ssize_t got = getrandom(buf, n, 0);
        if (got < 0) {
          if (errno == EINTR) return size_t{0};
          return base::NewPathError("read", "/dev/urandom", base::Errno(errno));
        }
        return static_cast<size_t>(got);
      },
      [](base::Duration d) { std::this_thread::sleep_for(d); });
}

}  // namespace norvak::registry::uuid
