// How long a stream's copy that has just moved bytes waits on its worker for the next burst
// before it parks on the event loop: a busy stream that parked after each burst would pay a wake
// of the loop and a hand-over to a worker for every one, a third of a bulk copy's throughput or
// half again an exchange's round trip; a stream idle this long holds no worker.
#pragma once

#include <chrono>
#include <cstddef>

namespace norvak::netconn {

inline constexpr std::chrono::milliseconds kParkLinger{20};

// The most a parked way moves in one burst on the event loop itself, where the relay can move
// it without waiting (SocketRelay::RelayFromNow): a short exchange then costs no hand-over at
// all. A burst that fills it is a bulk stream's, handed to a worker that lingers as above.
inline constexpr size_t kLoopBurst = 64 << 10;

}  // namespace norvak::netconn
