// Random (version 4) UUIDs and their text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::registry::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string String() const;
};

// Reads from the system's secure random source; a source that stays unusable is fatal.
UUID Generate();

// The random source and the sleep that Generate uses, for tests: the source fills what it can
// of the buffer and reports the count or its error.
using RandomSource = std::function<base::Result<size_t>(uint8_t* buf, size_t n)>;
using Sleeper = std::function<void(base::Duration)>;
UUID GenerateWith(const RandomSource& source, const Sleeper& sleep);

// Where retries are reported; by default nowhere.
extern std::function<void(const std::string&)> Loggerf;

}  // namespace norvak::registry::uuid
