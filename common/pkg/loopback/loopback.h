// A connected pair of stream connections inside one process, without any socket: what one
// end writes the other reads. Nothing is buffered: a write returns once the other end has
// read all of it. Deadlines are accepted and never apply.
//
// A pair made with a buffer is for streams whose writer need not know that its bytes were
// read, where a hand-over per read would cost more than a copy (a link of small frames): a
// write returns once its bytes are in that direction's buffer, waiting only for room. The
// other end reads what was buffered before it sees the end of the stream; a write fails once
// the other end has closed its reading side, and what that end had not read is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/netconn/conn.h"

namespace norvak::loopback {

// "io: read/write on closed pipe".
extern const base::Error ErrClosedPipe;

using ConnCloseWriter = netconn::Conn;

namespace detail {
class pipe;
}

class endpoint : public netconn::Conn {
 public:
  endpoint(netconn::Addr local, netconn::Addr remote, std::shared_ptr<detail::pipe> r,
           std::shared_ptr<detail::pipe> w);
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;
  // Ends this end's writing, then its reading; the other end reads the end of the stream
  // and its writes fail.
  base::Error Close() override;
  base::Error CloseWrite() override;
  netconn::Addr LocalAddr() const override { return local_; }
  netconn::Addr RemoteAddr() const override { return remote_; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  netconn::Addr local_, remote_;
  std::shared_ptr<detail::pipe> r_, w_;
};

// The pair: itself the first end ("from NAME" -> "to NAME").
class Loopback : public endpoint {
 public:
  // The second end ("to NAME" -> "from NAME"); every call gives a handle on the same end.
  std::unique_ptr<ConnCloseWriter> OtherEnd() const;

 private:
  friend std::unique_ptr<Loopback> New(const std::string& name, size_t buffer);
  Loopback(const std::string& name, std::shared_ptr<detail::pipe> a, std::shared_ptr<detail::pipe> b);
  std::string name_;
  std::shared_ptr<detail::pipe> a_, b_;
};

// buffer: the bytes each direction holds (0: nothing is buffered).
std::unique_ptr<Loopback> New(const std::string& name, size_t buffer = 0);

}  // namespace norvak::loopback
