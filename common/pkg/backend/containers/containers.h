// Bulk actions on containers.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::containers {

// One item that failed.
struct Result {
  // A code of 0 is left out, so a default-made result is written as {"id":"","message":""}; a
  // reader gets 0 back for the missing key.
  int64_t Code{};
  std::string Id{};
  std::string Message{};
  bool operator==(const containers::Result&) const = default;
};
BOOST_DESCRIBE_STRUCT(Result, (), (Code, Id, Message))
NORVAK_TAGS(Result, {"Code", R"(json:"code,omitempty")"}, {"Id", R"(json:"id")"}, {"Message", R"(json:"message")"})

}  // namespace norvak::backend::containers

NORVAK_JSON_EXTERN(norvak::backend::containers::Result);
