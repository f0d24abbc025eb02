// Human-readable sizes and resource limits of the engine API.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/describe.h"
#include "base/result.h"

namespace norvak::engineclient::units {

// Decimal units ("1.5kB"), four significant digits.
std::string HumanSize(double size);
std::string HumanSizeWithPrecision(double size, int precision);
// "10GB" -> 10000000000: the unit letters count in powers of 1000.
base::Result<int64_t> FromHumanSize(std::string_view size);
// "512mb" -> 536870912: the unit letters count in powers of 1024.
base::Result<int64_t> RAMInBytes(std::string_view size);

using UnitMap = std::map<char, int64_t>;
const UnitMap& DecimalMap();
const UnitMap& BinaryMap();
// The number, an optional blank and a suffix of at most three letters ("b", "k", "kb", "kib").
base::Result<int64_t> parseSize(std::string_view size, const UnitMap& units);

struct Rlimit {
  int Type = 0;
  uint64_t Hard = 0;
  uint64_t Soft = 0;
  friend bool operator==(const Rlimit&, const Rlimit&) = default;
};
BOOST_DESCRIBE_STRUCT(Rlimit, (), (Type, Hard, Soft))
NORVAK_TAGS(Rlimit, {"Type", R"(json:"type,omitempty")"}, {"Hard", R"(json:"hard,omitempty")"},
            {"Soft", R"(json:"soft,omitempty")"})

struct Ulimit {
  std::string Name;
  int64_t Hard = 0;
  int64_t Soft = 0;
  // "nofile=1024:2048": name, soft, hard.
  std::string String() const;
  // The Linux resource number of the name; an unknown name is an error.
  base::Result<Rlimit> GetRlimit() const;
  friend bool operator==(const Ulimit&, const Ulimit&) = default;
};
BOOST_DESCRIBE_STRUCT(Ulimit, (), (Name, Hard, Soft))

}  // namespace norvak::engineclient::units
