#include "base/timefield.h"

namespace norvak::base::timefield {

std::string Time::String() const { return t ? FormatTimeString(*t) : "0001-01-01 00:00:00 +0000 UTC"; }

}  // namespace norvak::base::timefield

namespace norvak::base::json {

namespace {
// 0001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr int64_t kZeroUnixSeconds = -62135596800;
}  // namespace

Error Codec<timefield::Time>::Encode(const timefield::Time& v, Writer& w) {
  if (!v.t) {
    w.String(timefield::kZeroText);
    return {};
  }
  return w.Value(*v.t);
}

Error Codec<timefield::Time>::Decode(std::string_view data, timefield::Time& v) {
  if (data == "null") return {};
  std::string text;
  NORVAK_RETURN_IF_ERROR(Unmarshal(data, text));
  // The zero instant in any zone or spelling; an instant near it is still an error (year out of
  // range) rather than a silent "unset".
  Result<UnixTime> parsed = ParseInZone(kRFC3339, text, 0);
  if (parsed.ok() && parsed->sec == kZeroUnixSeconds && parsed->nsec == 0) {
    v.t.reset();
    return {};
  }
  base::Time t{};
  NORVAK_RETURN_IF_ERROR(Unmarshal(data, t));
  v.t = t;
  return {};
}

}  // namespace norvak::base::json
