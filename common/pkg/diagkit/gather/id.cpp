#include "common/pkg/diagkit/gather/id.h"

#include <sys/random.h>

#include <ctime>
#include <optional>

#include "base/error.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/strings.h"
#include "base/time.h"

namespace norvak::diagkit::gather {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a UUID in one of its standard text forms: 36 characters with hyphens, the
// same in braces or behind "urn:uuid:", or 32 hexadecimal digits.
std::optional<std::array<uint8_t, 16>> parseUUID(std::string_view s) {
  bool hyphens = true;
  if (s.size() == 45) {
    if (!base::EqualFold(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    hyphens = false;
  } else if (s.size() != 36) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  size_t at = 0;
  for (size_t i = 0; i < 16; i++) {
    if (hyphens && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (s[at] != '-') return std::nullopt;
      at++;
    }
    const int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return out;
}

}  // namespace

std::string ID::UUID() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid_.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[uuid_[i] >> 4];
    out += kDigits[uuid_[i] & 15];
  }
  return out;
}

std::string ID::String() const { return UUID() + "/" + date_; }

std::string IDTimestamp(bool utc) {
  const time_t now = std::time(nullptr);
  struct tm tm {};
  if (utc) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm);
  return out;
}

ID NewID() {
  ID id;
  size_t got = 0;
  while (got < id.uuid_.size()) {
    const ssize_t n = getrandom(id.uuid_.data() + got, id.uuid_.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::ThrowPanic("diagnostics identifier: the random source failed");
    }
    got += static_cast<size_t>(n);
  }
  id.uuid_[6] = static_cast<uint8_t>((id.uuid_[6] & 0x0f) | 0x40);
  id.uuid_[8] = static_cast<uint8_t>((id.uuid_[8] & 0x3f) | 0x80);
  id.date_ = IDTimestamp(false);
  return id;
}

base::Result<ID> ParseID(std::string_view text) {
  auto fail = [&] { return base::Errorf("%q does not match %s format", text, "<UUID>/YYYYMMDDhhmmss"); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view date = text.substr(slash + 1);
  // Every digit present: the layout's parser would also take a shorter trailing field.
  if (date.size() != 14 || !base::ParseInZone("20060102150405", date, 0).ok()) return fail();
  auto uuid = parseUUID(text.substr(0, slash));
  if (!uuid) return fail();
  ID id;
  id.uuid_ = *uuid;
  id.date_ = std::string(date);
  return id;
}

}  // namespace norvak::diagkit::gather
