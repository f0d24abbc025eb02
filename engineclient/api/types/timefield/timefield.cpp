/*
 * Writes and reads engine times as JSON strings, mapping the zero time, which base::Time can't
 * hold, to an empty optional.
 */
#include "engineclient/api/types/timefield/timefield.h"

namespace norvak::base::json {

using engineclient::api::types::timefield::kZeroText;

Error Codec<engineclient::api::types::timefield::Time>::Encode(const engineclient::api::types::timefield::Time& v,
                                                                Writer& w) {
  if (!v.t) {
    w.String(kZeroText);
    return {};
  }
  return w.Value(*v.t);
}

Error Codec<engineclient::api::types::timefield::Time>::Decode(std::string_view data,
                                                                engineclient::api::types::timefield::Time& v) {
  // A JSON null leaves v as it was; it doesn't reset it.
  if (data == "null") return {};
  std::string text;
  NORVAK_RETURN_IF_ERROR(Unmarshal(data, text));
  // The zero time in any of its spellings.
  if (text == kZeroText || text.starts_with("0001-01-01T00:00:00")) {
    v.t.reset();
    return {};
  }
  // Decoding into a local keeps v unchanged when the text is not a valid time.
  base::Time t{};
  NORVAK_RETURN_IF_ERROR(Unmarshal(data, t));
  v.t = t;
  return {};
}

}  // namespace norvak::base::json
