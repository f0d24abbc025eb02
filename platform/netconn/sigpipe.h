// Holding back SIGPIPE around writes that cannot ask for MSG_NOSIGNAL (splice, writes to pipes).
#pragma once

#include <signal.h>

namespace norvak::netconn {

// A write to a socket or pipe whose reader has gone must fail, not end the process: while
// one is held, SIGPIPE is blocked on this thread, and its end discards one raised meanwhile
// (a write that fails with EPIPE, or one that counted bytes before it found the reader gone).
class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  // Drops a SIGPIPE pending on this thread; keeps errno.
  void Drop();

  sigset_t set_, old_;
};

}  // namespace norvak::netconn
