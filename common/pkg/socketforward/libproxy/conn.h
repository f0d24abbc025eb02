// The connection a channel presents to its users: a byte stream with half-close,
// deadlines and buffer sizes, usable from any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "common/pkg/socketforward/libproxy/wire.h"

namespace norvak::socketforward::libproxy {

// A count and an error together, as a stream operation can report both (bytes read before
// a failing window update, bytes sent before a failing frame).
struct IOResult {
  size_t n = 0;
  base::Error err;
};

// The error of an expired deadline ("i/o timeout"); it is a timeout and temporary.
class TimeoutError : public base::ErrorImpl {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const { return true; }
  bool Temporary() const { return true; }
};
extern const base::Error ErrTimeout;

struct Addr {
  std::string Network;
  std::string Text;
  const std::string& String() const { return Text; }
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Some bytes, or 0 with ErrEOF at the end of the stream.
  virtual IOResult Read(void* buf, size_t n) = 0;
  // All bytes unless an error stops it; the count says how many went out.
  virtual IOResult Write(const void* buf, size_t n) = 0;
  IOResult Write(std::string_view s) { return Write(s.data(), s.size()); }
  virtual base::Error Close() = 0;
  // Half-close: no more writes; reading goes on.
  virtual base::Error CloseWrite() = 0;
  virtual Addr LocalAddr() = 0;
  virtual Addr RemoteAddr() = 0;
  // A zero Time clears a deadline.
  virtual base::Error SetDeadline(base::Time t) = 0;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
};

class MultiplexedConn : public Conn {
 public:
  virtual base::Error SetReadBuffer(size_t size) = 0;
  virtual base::Error SetWriteBuffer(size_t size) = 0;
  // Ends reading locally: buffered bytes, then ErrEOF; later data is discarded. No frame.
  virtual base::Error CloseRead() = 0;
  // The bytes received and not yet read (bounded by the read buffer size).
  virtual size_t Buffered() = 0;
  // Sends what socket fd gives until its stream ends (a clean end is no error), as a copy
  // loop of Read and Write would, without passing the bytes through user memory. Sets
  // *unsupported, having moved nothing, where the link cannot splice.
  virtual IOResult SpliceFrom(int /*fd*/, bool* unsupported) {
    *unsupported = true;
    return {};
  }
  // The other way: writes what the channel receives to socket fd until the stream ends (a
  // clean end is no error), passing the bytes from the link to the socket without user
  // memory where it can. Sets *unsupported, having moved nothing, where the link cannot.
  virtual IOResult SpliceTo(int /*fd*/, bool* unsupported) {
    *unsupported = true;
    return {};
  }
};

// The datagram view of a channel whose destination is UDP.
class UDPEncapsulator : public MultiplexedConn {
 public:
  // One datagram; a payload longer than n is truncated to n bytes (the rest is dropped).
  virtual IOResult ReadFromUDP(void* buf, size_t n, UDPAddr* from) = 0;
  virtual IOResult WriteToUDP(const void* buf, size_t n, const UDPAddr& to) = 0;
  // Whole records laid down by the caller (PutPlainDatagramHead, then the payload, back to
  // back) in one channel write, so that several datagrams travel in one frame. Unless wait,
  // they go only when the channel's credit takes them all at once; otherwise nothing goes
  // (0 bytes, no error), so that a caller serving many channels never waits for one.
  virtual IOResult WriteRecords(const void* records, size_t n, bool wait) = 0;
  // The datagrams that have come, up to max of them and at least one (waiting for it), whole
  // and without a copy: out[i] points at the payload of the i-th inside the channel's read
  // buffer, valid until the next read. The count is the result's n.
  virtual IOResult ReadDatagrams(iovec* out, size_t max) = 0;
};

}  // namespace norvak::socketforward::libproxy
