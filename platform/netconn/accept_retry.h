// What a server does when accepting a connection fails: retry after a pause for failures that
// pass, stop for the rest.
#pragma once

#include <chrono>

#include "base/error.h"

namespace norvak::netconn {

// Failures of accept that pass once other connections close or memory frees up: a server
// pauses and accepts again rather than stopping.
bool IsTransientAcceptError(const base::Error& err);

// The pauses between accepts that fail in a row for a passing reason: short at first, each
// twice the last, at most a second.
class AcceptBackoff {
 public:
  // The pause to wait now; the next one is longer.
  std::chrono::milliseconds Next();
  // After an accept that succeeded.
  void Reset() { pause_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds pause_ = kFirst;
};

}  // namespace norvak::netconn
