// The XML forms of the client's models. An answer's root element may have any name; its child
// elements fill the fields of the same name (the model's own field names, compared exactly),
// each taking the text directly inside it. Unknown elements, attributes, comments and
// processing instructions are passed over.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"
#include "worktable/client/norvakbackend/models.h"

namespace norvak::worktable::client::norvakbackend {

// The fields of a state; a status outside the nine fails as it does from JSON.
[[nodiscard]] base::Error DecodeXML(std::string_view body, BackendStateResponse& v);
// Settings are a map, which has no XML form.
[[nodiscard]] base::Error DecodeXML(std::string_view body, std::map<std::string, base::json::Any>& v);
template <typename T>
[[nodiscard]] base::Error DecodeXML(std::string_view, T&) {
  return base::Error::New("xml: unsupported type");
}

// A request body's XML form: the usage event carries a map of properties, which has none.
base::Result<std::string> EncodeXML(const AnalyticsTrackRequest& v);
template <typename T>
base::Result<std::string> EncodeXML(const T&) {
  return base::Error::New("xml: unsupported type");
}

}  // namespace norvak::worktable::client::norvakbackend
