// The byte stream under a multiplexer: a socket, a pair of pipes (a child's standard
// streams) or a channel of another multiplexer.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "platform/netconn/sigpipe.h"
#include "common/pkg/socketforward/libproxy/conn.h"

namespace norvak::socketforward::libproxy {

class Transport {
 public:
  virtual ~Transport() = default;
  // Some bytes (at least one), or ErrEOF at the end of the stream.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Some bytes into the pieces in order (a scatter read where the stream can do one).
  virtual base::Result<size_t> Readv(const iovec* iov, int count) {
    return count > 0 ? Read(iov[0].iov_base, iov[0].iov_len) : base::Result<size_t>(size_t{0});
  }
  // Writes every byte of the vector or fails.
  virtual base::Error Writev(const iovec* iov, int count) = 0;
  // Bytes that a read would return at once, without waiting; 0 when the stream cannot
  // tell.
  virtual size_t Available() { return 0; }
  // Waits until a read would not block (bytes, end of stream or a failure), the other
  // descriptor becomes readable (it is not drained) or the transport is closed; a negative
  // timeout waits without limit. Any thread may wait so while another reads.
  enum class Readiness { Readable, Other, Closed, TimedOut, Unsupported };
  virtual Readiness WaitReadable(int /*other_fd*/, int /*timeout_ms*/) { return Readiness::Unsupported; }
  // Whether a small write (a frame without payload) would not wait now: a socket with room.
  // False where the stream cannot tell.
  virtual bool WritableNow() { return false; }
  // Over one end of a socket pair whose other end this process writes: fn runs after each
  // write there that its writer tells of, with the bytes written, on the writer's thread, which
  // it must never keep waiting. Empty to stop; a call that began before may still be running.
  // Nothing where the stream is no such end.
  virtual void OnPeerWrote(std::function<void(size_t)> /*fn*/) {}
  // Whether the writer of that other end tells of every write it makes, now.
  virtual bool PeerReportsWrites() { return false; }
  // As WaitReadable without limit, for a reader told of every byte that comes: waits for the
  // end of the stream, a failure, other_fd or the close, not for bytes.
  virtual Readiness WaitHangup(int other_fd) { return WaitReadable(other_fd, -1); }
  // Wakes blocked reads and writes (they fail with ErrClosed) and lets the peer see the
  // end of the stream. Idempotent.
  virtual base::Error Close() = 0;

  // A stream over a socket takes bytes from a pipe of the kernel's, so that a relayed stream
  // never passes through user memory: SpliceOut moves all n bytes of the pipe onto the
  // stream, waiting for room. One writer at a time, as for Writev.
  virtual bool CanSplice() { return false; }
  virtual base::Error SpliceOut(int /*pipe_r*/, size_t /*n*/) { return base::Errno(EINVAL); }
  // The other way: up to n bytes of the stream into a pipe, without waiting (0 when the
  // stream has none now or the pipe no room). Only the link's reader calls it.
  virtual base::Result<size_t> SpliceIn(int /*pipe_w*/, size_t /*n*/) { return base::Errno(EINVAL); }
};

// Up to n bytes of socket fd (made non-blocking) into a pipe, without waiting: 0 when the
// socket has none now or the pipe no room, ErrEOF at the stream's end.
base::Result<size_t> SpliceSocketIn(int fd, int pipe_w, size_t n);
// As SpliceSocketIn for a socket that stays blocking for its other readers (a Unix stream
// socket, which takes the wish not to block from the splice's flag).
base::Result<size_t> SpliceUnixIn(int fd, int pipe_w, size_t n);
// Makes fd non-blocking; a socket takes the wish not to block from its descriptor, not
// from a splice's flag.
void MakeNonBlocking(int fd);
// SpliceOut over socket fd (made non-blocking), woken by `wake`, failing with ErrClosed once
// `closed` is set.
base::Error SpliceSocketOut(int fd, int wake, const std::atomic<bool>& closed, int pipe_r, size_t n);

// WaitReadable over a descriptor: fd readable (with events POLLIN; POLLRDHUP waits for the
// stream's end alone), the transport's close signal `wake` or other_fd. `closed` is the
// transport's own closed flag.
Transport::Readiness WaitOnDescriptor(int fd, int wake, int other_fd, int timeout_ms, const std::atomic<bool>& closed,
                                      short events = POLLIN);

// Over descriptors (the same one twice for a socket). Takes ownership of both.
std::shared_ptr<Transport> NewFdTransport(int read_fd, int write_fd);
// Over a connection: a socket's, or a channel of an outer multiplexer.
std::shared_ptr<Transport> NewConnTransport(std::shared_ptr<netconn::Conn> conn);

}  // namespace norvak::socketforward::libproxy
