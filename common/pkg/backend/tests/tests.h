// What the end-to-end tests tell the backend.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::tests {

struct TestInfo {
  std::string Name{};
  bool operator==(const tests::TestInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(TestInfo, (), (Name))
NORVAK_TAGS(TestInfo, {"Name", R"(json:"name")"})

}  // namespace norvak::backend::tests

NORVAK_JSON_EXTERN(norvak::backend::tests::TestInfo);
