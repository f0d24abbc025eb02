/*
 * Sorts accept failures by errno and paces the retries.
 */
#include "platform/netconn/accept_retry.h"

#include <algorithm>
#include <cerrno>

namespace norvak::netconn {

bool IsTransientAcceptError(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// Returns 5, 10, 20 and so on to 640, then 1000 ms, as min caps 1280.
std::chrono::milliseconds AcceptBackoff::Next() {
  auto now = pause_;
  pause_ = std::min(pause_ * 2, kMax);
  return now;
}

}  // namespace norvak::netconn
