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
  class Socket {
   public:
    explicit Socket(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Reads fail with timed_out once `t` has passed; a default time point removes the limit.
    void SetReadDeadline(std::chrono::steady_clock::time_point t) { read_deadline_ = t; }

    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
      IoVecs v(buffers);
      return v.count == 0 ? Done(0, ec) : Read(v, ec);
    }
    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
      boost::system::error_code ec;
      size_t n = read_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
    template <typename ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      IoVecs v(buffers);
      return v.count == 0 ? Done(0, ec) : Write(v, ec);
    }
    template <typename ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
      boost::system::error_code ec;
      size_t n = write_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }

   private:
    friend class ConnStream;
    // The first pieces of a buffer sequence, skipping empty ones (a short read or write
    // is allowed).
    struct IoVecs {
      static constexpr size_t kMax = 16;
      struct Piece {
        void* base;
        size_t len;
      } pieces[kMax];
      size_t count = 0;
      template <typename Buffers>
      explicit IoVecs(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < kMax; ++it) {
          auto b = *it;
          if (b.size() == 0) continue;
          pieces[count++] = {const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
        }
      }
    };
    static size_t Done(size_t n, boost::system::error_code& ec) {
      ec = {};
      return n;
    }
    size_t Read(const IoVecs& v, boost::system::error_code& ec);
    size_t Write(const IoVecs& v, boost::system::error_code& ec);

    int fd_;
    std::chrono::steady_clock::time_point read_deadline_{};
  };

  // Takes the connection over; the I/O is interrupted when `ctx` ends.
  ConnStream(const base::Context& ctx, std::unique_ptr<platform::Conn> conn);
  ~ConnStream();
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  Socket& socket() { return socket_; }
  // Makes blocked and later reads and writes fail at once (safe from any thread).
  void Interrupt();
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
  std::function<bool()> stop_watch_;
  Socket socket_;
};

// Whether an error means the peer closed the connection (end of stream, reset, broken pipe).
bool IsConnectionClosed(const base::Error& err);

}  // namespace norvak::ipc
