#include "common/pkg/socketforward/handedchannel.h"

#include <unistd.h>

#include <cstdint>

namespace norvak::socketforward {

HandedChannel::HandedChannel(std::shared_ptr<netconn::Conn> conn, libproxy::MultiplexedConn& ch, int ready)
    : PassThroughConn(std::move(conn)), ch_(ch), ready_(ready) {
  SetFeeder({});
}

void HandedChannel::SetFeeder(std::function<bool()> feed) {
  ch_.OnChange([this, feed = std::move(feed)](uint32_t) {
    // A change made by the feeder itself (its reads' grants, a close) comes back here on its
    // own thread: the feeder is not run within itself.
    thread_local bool feeding = false;
    if (feed && !feeding) {
      feeding = true;
      libproxy::NoWaitScope noWait;
      const bool fed = feed();
      feeding = false;
      if (fed) return;
    }
    if (armed_.exchange(false, std::memory_order_acq_rel)) Signal();
  });
}

HandedChannel::~HandedChannel() {
  ch_.OnChange({});  // waits for a call in progress, which writes the descriptor
  ::close(ready_);
}

base::Result<size_t> HandedChannel::ReadNow(void* buf, size_t n) {
  bool drained = false;
  for (;;) {
    bool idle = false;
    auto r = ch_.ReadReady(buf, n, &idle);
    if (!r.ok() || *r > 0) {
      // More may follow what came while the descriptor was drained.
      if (drained) Signal();
      return r;
    }
    if (!idle) continue;  // a grant was due: nothing read, nothing waited for
    if (drained) return netconn::ErrNotReady;
    // Drained before it is armed: a change after the arming sets the descriptor again, and
    // one before it is found by the look below. Armed first, the announcement of bytes a read
    // had already taken could come between the two, use the arming up and be drained, and
    // the next bytes then came unannounced.
    Drain();
    armed_.store(true, std::memory_order_seq_cst);
    drained = true;
  }
}

void HandedChannel::Drain() {
  uint64_t v;
  [[maybe_unused]] ssize_t ignored = ::read(ready_, &v, sizeof v);
}

void HandedChannel::Signal() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(ready_, &one, sizeof one);
}

}  // namespace norvak::socketforward
