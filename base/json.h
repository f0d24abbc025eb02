// JSON as Go's encoding/json writes and reads it.
//
// Records (BOOST_DESCRIBE_STRUCT + NORVAK_TAGS) are written with their members in declaration
// order, base-class fields promoted as Go promotes embedded fields, json tags honoured ("-",
// omitempty, string). Go pointers are std::optional / std::shared_ptr / std::unique_ptr (empty is
// null); a Go nil slice is an empty std::optional<std::vector<T>> (an empty std::vector is []).
// std::vector<uint8_t> is []byte (base64). base::Duration is integer nanoseconds, base::Time is
// RFC 3339 with nanoseconds. Custom types implement
//   Result<std::string> MarshalJSON() const;  Error UnmarshalJSON(std::string_view data);
// or specialise Codec<T> (base/json_types.h).
//
// This header holds the whole library; its parts are base/json_types.h (the declarations, for
// headers that only name JSON types), base/json_encode.h and base/json_decode.h.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/describe.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/traits.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/json_types.h"
