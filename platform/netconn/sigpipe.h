// Holding back SIGPIPE around writes that cannot ask for MSG_NOSIGNAL (splice, writes to pipes).
#pragma once

#include <signal.h>

namespace norvak::netconn {

// A write to a socket or pipe whose reader has gone must fail, not end the process: while
// one is held, SIGPIPE is blocked on this thread, Drop discards one raised meanwhile, and the
// hold's end discards one still pending.
class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  // Drops a SIGPIPE raised meanwhile; keeps errno.
  void Drop();

 private:
  sigset_t set_, old_;
};

}  // namespace norvak::netconn
