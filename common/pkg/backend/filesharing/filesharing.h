// Host folders shared with the VM.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::filesharing {

// A host folder as the caller wrote it.
struct Share {
  std::string Directory{};
  bool operator==(const filesharing::Share&) const = default;
};
BOOST_DESCRIBE_STRUCT(Share, (), (Directory))
NORVAK_TAGS(Share, {"Directory", R"(json:"directory")"})

}  // namespace norvak::backend::filesharing

NORVAK_JSON_EXTERN(norvak::backend::filesharing::Share);
