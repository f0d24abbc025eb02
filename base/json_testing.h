// For tests: a value's JSON text, an encoding failure recorded as a test failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace norvak::base::json::testing {

template <typename T>
std::string JSON(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

}  // namespace norvak::base::json::testing
