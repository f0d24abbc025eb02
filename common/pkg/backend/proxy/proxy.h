// The engine API proxy's lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::proxy {

// How long the lock holds, in nanoseconds.
struct Info {
  int64_t Timeout{};
  bool operator==(const proxy::Info&) const = default;
};
BOOST_DESCRIBE_STRUCT(Info, (), (Timeout))
NORVAK_TAGS(Info, {"Timeout", R"(json:"timeout")"})

}  // namespace norvak::backend::proxy

NORVAK_JSON_EXTERN(norvak::backend::proxy::Info);
