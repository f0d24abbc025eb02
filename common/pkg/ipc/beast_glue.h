// Internal to the ipc package (included by its .cpp files only): a blocking socket of the
// HTTP library over one of our connections, interruptible from a Context.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/httpclient/beast_stream.h"
#include "platform/conn.h"

namespace norvak::ipc {

// Header blocks of either side are bounded like Go's default (1 MiB): the caller's stack
// travels in a header.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

class ConnStream {
 public:
  // Blocking reads and writes straight on the descriptor, as the HTTP library's
  // synchronous operations use them: no I/O service, no readiness registration. A read
  // or write blocked in the kernel ends when the socket is shut down (Interrupt, or the
  // context's end).
  class Socket : public httpclient::SyncStream<Socket> {
   public:
    explicit Socket(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Reads fail with timed_out once `t` has passed; a default time point removes the limit.
    void SetReadDeadline(std::chrono::steady_clock::time_point t) { read_deadline_ = t; }

    size_t ReadPieces(const httpclient::IoPieces& v, boost::system::error_code& ec);
    size_t WritePieces(const httpclient::IoPieces& v, boost::system::error_code& ec);

   private:
    friend class ConnStream;

    int fd_;
    std::chrono::steady_clock::time_point read_deadline_{};
  };

  // Takes the connection over; the I/O is interrupted when `ctx` ends.
  ConnStream(const base::Context& ctx, std::unique_ptr<netconn::FdConn> conn);
  // The same over a descriptor a finished exchange handed back.
  ConnStream(const base::Context& ctx, int fd);
  ~ConnStream();
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  Socket& socket() { return socket_; }
  // Makes blocked and later reads and writes fail at once (safe from any thread).
  void Interrupt();
  // Gives the descriptor up, open, for a later exchange; -1 once the context ended (its cut
  // may have reached it). The stream does no more I/O.
  int ReleaseFd();
  // Our error for an I/O failure: the context's error when it ended, EOF forms as ErrEOF
  // and ErrUnexpectedEOF, system errors with their errno.
  base::Error ErrorOf(const boost::system::error_code& ec) const;

 private:
  struct Guard {
    std::mutex m;
    int fd = -1;
  };
  base::Context ctx_;
  std::shared_ptr<Guard> guard_;
  base::AfterFuncRegistration stop_watch_;
  Socket socket_;
};

// Whether an error means the peer closed the connection (end of stream, reset, broken pipe).
bool IsConnectionClosed(const base::Error& err);

}  // namespace norvak::ipc
