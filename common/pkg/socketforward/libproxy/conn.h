// The connection a channel presents to its users: a byte stream with half-close,
// deadlines and buffer sizes, usable from any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/libproxy/wire.h"

namespace norvak::socketforward::libproxy {

// Held by a thread that runs a channel user's work inline where it must never wait to write the
// link: the link's reader, handing a channel's bytes straight to their consumer, is the thread
// that brings the credit and the room such a wait would need. Under it a channel's grant and its
// Close go out at once where the link has room, else from a worker, and users that can wait for
// the link (a queue's writer) leave that to a thread of their own.
class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;
  static bool Active();

 private:
  const bool was_;
};

// Held by a thread that ends a stream where it found the end (the event loop, the link's reader),
// outside the channel's change hook or once that hook is cleared: a channel's CloseWrite and Close
// queue their frames in order behind its bytes and return at once.
class QueueEndsScope {
 public:
  QueueEndsScope();
  ~QueueEndsScope();
  QueueEndsScope(const QueueEndsScope&) = delete;
  QueueEndsScope& operator=(const QueueEndsScope&) = delete;
  static bool Active();

 private:
  const bool was_;
};

// A channel: a netconn connection that also relays sockets itself (RelayFrom sends what a
// socket gives, RelayTo writes what the channel receives to one, without the bytes passing
// through user memory where the link can splice).
class MultiplexedConn : public netconn::Conn, public netconn::SocketRelay {
 public:
  virtual base::Error SetReadBuffer(size_t size) = 0;
  virtual base::Error SetWriteBuffer(size_t size) = 0;
  // Ends reading locally: buffered bytes, then ErrEOF; later data is discarded. No frame.
  virtual base::Error CloseRead() = 0;
  // The bytes received and not yet read (bounded by the read buffer size).
  virtual size_t Buffered() = 0;
  // What has come, without waiting, for a reader that waits on OnChange instead of in Read:
  // *idle set, nothing read, where Read would wait. A channel with a read deadline, or one of
  // datagrams, cannot: ErrUnsupported.
  virtual base::Result<size_t> ReadReady(void* /*buf*/, size_t /*n*/, bool* idle) {
    *idle = false;
    return netconn::ErrUnsupported;
  }
  // All n bytes in one frame, for a writer that must not wait: sent when the channel's credit
  // takes them now and the link has room for them now (or a writer at work takes a copy along);
  // else nothing is sent (0, no error) and the caller writes them another way, after anything
  // it sends this way. A stream channel only: ErrUnsupported otherwise.
  virtual base::Result<size_t> WriteIfRoom(const void* /*buf*/, size_t /*n*/) { return netconn::ErrUnsupported; }
  // For a thread that waits for something this channel's bytes bring about, though not as
  // its reader (a consumer fed from the channel's change hook): it reads and handles the
  // link's frames itself until done() holds or the deadline (Unix nanoseconds, 0: none)
  // passes, so that the bytes need no hand-over from the link's reader to it. done() is
  // asked after each frame and after each KickLinkLeader. False, at once or on giving the
  // link back early, where done() does not hold yet: the caller then waits its own way,
  // and the link's reader serves the link.
  virtual bool LeadLink(const std::function<bool()>& /*done*/, int64_t /*deadline_ns*/) { return false; }
  // Wakes a thread in LeadLink, from any other thread, to ask its done() again.
  virtual void KickLinkLeader() {}
};

// The datagram view of a channel whose destination is UDP.
class UDPEncapsulator : public MultiplexedConn {
 public:
  // One datagram; a payload longer than n is truncated to n bytes (the rest is dropped).
  virtual base::Result<size_t> ReadFromUDP(void* buf, size_t n, UDPAddr* from) = 0;
  virtual base::Result<size_t> WriteToUDP(const void* buf, size_t n, const UDPAddr& to) = 0;
  // Whole records laid down by the caller (PutPlainDatagramHead, then the payload, back to
  // back) in one channel write, so that several datagrams travel in one frame. Unless wait,
  // they go only when the channel's credit takes them all at once; otherwise nothing goes
  // (0 bytes, no error), so that a caller serving many channels never waits for one.
  virtual base::Result<size_t> WriteRecords(const void* records, size_t n, bool wait) = 0;
  // The datagrams that have come, up to max of them and at least one (waiting for it), whole
  // and without a copy: out[i] points at the payload of the i-th inside the channel's read
  // buffer, valid until the next read. Returns their count.
  virtual base::Result<size_t> ReadDatagrams(iovec* out, size_t max) = 0;
  // The same for a reader that waits on OnChange instead: 0 with *idle set where
  // ReadDatagrams would wait.
  virtual base::Result<size_t> ReadDatagramsReady(iovec* out, size_t max, bool* idle) = 0;
};

}  // namespace norvak::socketforward::libproxy
