// A forwarded channel as its listener's server takes it: read without waiting, and readable on
// an eventfd that the channel's changes set. The descriptor is set only once a read has found
// nothing, so that a busy channel costs no write to it per frame; it stays readable until a read
// finds nothing again, whatever the reader left unread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/libproxy/conn.h"

namespace norvak::socketforward {

class HandedChannel : public netconn::PassThroughConn, public netconn::PollableConn {
 public:
  // conn is the channel ch; ready an eventfd (non-blocking) that this owns from now on.
  HandedChannel(std::shared_ptr<netconn::Conn> conn, libproxy::MultiplexedConn& ch, int ready);
  ~HandedChannel() override;

  int PollFd() const override { return ready_; }
  base::Result<size_t> ReadNow(void* buf, size_t n) override;
  // Its reads and writes go to the channel; nothing copies around it.
  netconn::Conn* Unwrapped() override { return nullptr; }
  // The channel itself, for a writer that must not wait (MultiplexedConn::WriteIfRoom).
  libproxy::MultiplexedConn& Channel() { return ch_; }
  // feed, when set, is offered each change of the channel first, on the thread that made it
  // (mostly the link's reader) and under a libproxy::NoWaitScope: it reads what came itself and
  // returns true, or returns false and the descriptor is set as without it. A change that feed
  // itself causes is announced on the descriptor. Set or cleared, it waits for a call under way:
  // once cleared, feed is never called again.
  void SetFeeder(std::function<bool()> feed);
  // Sets the descriptor, for a reader that left bytes unread without having found it empty.
  void Announce() { Signal(); }

 protected:
  // Takes back what the descriptor says. A step of its own, so that a test can have a change
  // of the channel land exactly there: the order of this and the arming is what keeps a late
  // change from being lost.
  virtual void Drain();

 private:
  void Signal();

  libproxy::MultiplexedConn& ch_;
  const int ready_;
  std::atomic<bool> armed_{false};
};

}  // namespace norvak::socketforward
