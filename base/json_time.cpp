#include "base/json.h"
#include "base/time.h"

namespace norvak::base::json::detail {

// Go's Time.MarshalJSON. Its year check cannot fail here: int64 nanoseconds since 1970 stay
// within the years 1677 to 2262.
Error AppendTime(std::string& out, Time t) {
  out.push_back('"');
  out.append(FormatRFC3339Nano(t));
  out.push_back('"');
  return {};
}

// Go's Time.UnmarshalJSON: null leaves the time as it is.
Error DecodeTime(std::string_view raw, Time& out) {
  if (raw == "null") return {};
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  }
  Result<Time> t = ParseRFC3339(raw.substr(1, raw.size() - 2));
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

}  // namespace norvak::base::json::detail
