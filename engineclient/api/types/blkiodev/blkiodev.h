// Per-device block-I/O limits of a container.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"

namespace norvak::engineclient::api::types::blkiodev {

struct WeightDevice {
  std::string Path;
  // 16 bits, so at most 65535.
  uint16_t Weight = 0;
  std::string String() const;  // "/dev/sda:500"
  // Paths compare as text, so two spellings of one device are unequal.
  friend bool operator==(const WeightDevice&, const WeightDevice&) = default;
};
// A new member must be named here too, or code that walks the description passes over it.
BOOST_DESCRIBE_STRUCT(WeightDevice, (), (Path, Weight))

struct ThrottleDevice {
  std::string Path;
  uint64_t Rate = 0;
  std::string String() const;  // "/dev/sda:1048576"
  friend bool operator==(const ThrottleDevice&, const ThrottleDevice&) = default;
};
BOOST_DESCRIBE_STRUCT(ThrottleDevice, (), (Path, Rate))

}  // namespace norvak::engineclient::api::types::blkiodev
