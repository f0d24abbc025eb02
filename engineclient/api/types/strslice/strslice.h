// A command list that the engine may send either as a list or as one text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace norvak::engineclient::api::types::strslice {

// Fields hold it as std::optional<StrSlice> so that an absent list travels as null.
struct StrSlice : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

}  // namespace norvak::engineclient::api::types::strslice

namespace norvak::base::json {

template <>
struct Codec<engineclient::api::types::strslice::StrSlice> {
  static Error Encode(const engineclient::api::types::strslice::StrSlice& s, Writer& w) {
    return w.Value(static_cast<const std::vector<std::string>&>(s));
  }
  // A list of texts, or one text that becomes a list of one.
  static Error Decode(std::string_view data, engineclient::api::types::strslice::StrSlice& s);
  static bool IsEmpty(const engineclient::api::types::strslice::StrSlice& s) { return s.empty(); }
};

}  // namespace norvak::base::json
