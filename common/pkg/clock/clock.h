// The current time through an interface that tests can replace.
#pragma once

#include "base/time.h"

namespace norvak::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Time Now() const = 0;
};

// The system clock.
class RealClock : public Clock {
 public:
  base::Time Now() const override { return base::Now(); }
};

}  // namespace norvak::clock
