// How long a stream's copy that has just moved bytes waits on its worker for the next burst
// before it parks on the event loop: a busy stream that parked after each burst would pay a wake
// of the loop and a hand-over to a worker for every one, a third of a bulk copy's throughput or
// half again an exchange's round trip; a stream idle this long holds no worker.
#pragma once

#include <chrono>

namespace norvak::netconn {

inline constexpr std::chrono::milliseconds kParkLinger{20};

}  // namespace norvak::netconn
