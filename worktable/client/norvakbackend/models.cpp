/*
 * Checks status values and writes the API's records as JSON. Reading a Status goes through the
 * list of allowed values; writing one does not, so an unset status is written as "" although
 * reading "" fails.
 */
#include "worktable/client/norvakbackend/models.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"

namespace norvak::worktable::client::norvakbackend {

// The list is built once, on the first call, and shared by reference afterwards.
const std::vector<std::string>& Status::AllowedValues() {
  static const std::vector<std::string> values = {"not valid",       "stopped",         "stopping",
                                                  "starting",        "failed to start", "failed to stop",
                                                  "running",         "syncing",         "ready"};
  return values;
}

bool Status::IsValid() const {
  const auto& all = AllowedValues();
  // The comparison is exact, so case matters and an empty value is not valid.
  return std::find(all.begin(), all.end(), value) != all.end();
}

base::Result<std::string> Status::MarshalJSON() const { return base::json::Marshal(value); }

base::Error Status::UnmarshalJSON(std::string_view data) {
  std::string v;
  if (base::Error err = base::json::Unmarshal(data, v)) return err;
  // The value is checked in a temporary, so a failure leaves this status as it was.
  Status s{v};
  if (!s.IsValid()) return base::Error::New(base::Sprintf("%+v is not a valid Status", v));
  *this = std::move(s);
  return {};
}

// Returns a copy, empty when there is no body; HasBody tells an absent body from an empty one.
std::map<std::string, base::json::Any> AnalyticsTrackRequest::GetBody() const { return Body.value_or(decltype(Body)::value_type{}); }

base::Result<std::string> AnalyticsTrackRequest::MarshalJSON() const {
  // Keys sorted: "body" before "event".
  std::string out = "{";
  if (Body) {
    // Starting from an object makes an empty map come out as {}.
    base::json::Any body = base::json::Any::object();
    for (const auto& [k, v] : *Body) body[k] = v;
    auto encoded = base::json::Marshal(body);
    if (!encoded) return encoded.error();
    // The comma can be added here because the event always follows.
    out += "\"body\":" + *encoded + ",";
  }
  auto event = base::json::Marshal(Event);
  if (!event) return event.error();
  return out + "\"event\":" + *event + "}";
}

}  // namespace norvak::worktable::client::norvakbackend
