/*
 * Converts notification parameters between a flat JSON object and the split into "_meta" and other
 * members, and builds one-item tool results.
 */
#include "askmate/mcp/mcp.h"

#include "base/json_any.h"

namespace norvak::askmate::mcp {

base::Result<std::string> NotificationParams::MarshalJSON() const {
  Any obj = Any::object();
  if (Meta) obj["_meta"] = Any(*Meta);
  for (const auto& [k, v] : AdditionalFields) {
    if (k != "_meta") obj[k] = v;
  }
  return base::json::Marshal(obj);
}

base::Error NotificationParams::UnmarshalJSON(std::string_view data) {
  Map all;
  // Decoded into a local map first, so a failure leaves the fields as they were.
  if (auto err = base::json::Unmarshal(data, all)) return err;
  // Set even without a "_meta", so writing the value back adds "_meta":{}.
  Meta = Map();
  AdditionalFields.clear();
  for (auto& [k, v] : all) {
    if (k != "_meta") {
      AdditionalFields[k] = std::move(v);
    } else if (v.is_object()) {
      for (auto& [mk, mv] : v.items()) (*Meta)[mk] = mv;
    }
  }
  return {};
}

CallToolResult TextResult(std::string text, bool isError) {
  CallToolResult r;
  r.Content.push_back(Any{{"type", "text"}, {"text", std::move(text)}});
  r.IsError = isError;
  return r;
}

}  // namespace norvak::askmate::mcp
