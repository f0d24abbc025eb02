// Navigation requests of the user interface.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::dashboard {

// A URL whose query (and fragment, for an extension tab) the user interface receives.
struct Request {
  std::string Url{};
  bool operator==(const dashboard::Request&) const = default;
};
BOOST_DESCRIBE_STRUCT(Request, (), (Url))
NORVAK_TAGS(Request, {"Url", R"(json:"url")"})

}  // namespace norvak::backend::dashboard

NORVAK_JSON_EXTERN(norvak::backend::dashboard::Request);
