#include "common/pkg/ipc/beast_glue.h"

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cerrno>

namespace norvak::ipc {

namespace {

// Synchronous operations never run the context: one shared instance serves every socket.
boost::asio::io_context& SyncContext() {
  static auto* ctx = new boost::asio::io_context();
  return *ctx;
}

int FamilyOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNIX;
  return ss.ss_family;
}

}  // namespace

ConnStream::ConnStream(const base::Context& ctx, std::unique_ptr<platform::Conn> conn)
    : ctx_(ctx), guard_(std::make_shared<Guard>()), socket_(SyncContext()) {
  int fd = conn->Release();
  boost::system::error_code ec;
  socket_.assign(boost::asio::generic::stream_protocol(FamilyOf(fd), SOCK_STREAM), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  guard_->fd = fd;
  stop_watch_ = base::AfterFunc(ctx_, [guard = guard_] {
    std::lock_guard lock(guard->m);
    if (guard->fd >= 0) ::shutdown(guard->fd, SHUT_RDWR);
  });
}

ConnStream::~ConnStream() {
  if (stop_watch_) stop_watch_();
  std::lock_guard lock(guard_->m);
  guard_->fd = -1;
  boost::system::error_code ec;
  socket_.close(ec);
}

void ConnStream::Interrupt() {
  std::lock_guard lock(guard_->m);
  if (guard_->fd >= 0) ::shutdown(guard_->fd, SHUT_RDWR);
}

base::Error ConnStream::ErrorOf(const boost::system::error_code& ec) const {
  if (ctx_.IsDone()) return ctx_.Err();
  if (ec == boost::beast::http::error::end_of_stream || ec == boost::asio::error::eof) return base::ErrEOF;
  if (ec == boost::beast::http::error::partial_message) return base::ErrUnexpectedEOF;
  if (ec.category() == boost::system::system_category()) return base::Errno(ec.value());
  return base::Error::New(ec.message());
}

bool IsConnectionClosed(const base::Error& err) {
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF) || base::Is(err, base::ErrClosed)) {
    return true;
  }
  int code = base::ErrnoOf(err);
  return code == EPIPE || code == ECONNRESET;
}

}  // namespace norvak::ipc
