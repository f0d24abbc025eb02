#include "osmason/pkg/init/pkg/lifecycle-server/closeall.h"

#include <sys/socket.h>

namespace norvak::osmason::init::lifecycle {

base::Error TrackedConn::CloseWrite() {
  if (::shutdown(conn_->Fd(), SHUT_WR) != 0) return base::Errno(errno);
  return {};
}

base::Error TrackedConn::Close() {
  if (closed_) return base::Errno(EBADF);
  closed_ = true;
  if (owner_ && id_ != 0) owner_->Forget(id_);
  return conn_->Close();
}

base::Result<std::unique_ptr<TrackedConn>> CloseAllListener::Accept(const base::Context& ctx) {
  {
    std::unique_lock lock(m_);
    // The accept itself runs unlocked, so that a stop never waits for a blocked accept.
    while (rejecting_ && !closed_ && !ctx.IsDone()) cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (closed_) return base::ErrClosed;
    if (ctx.IsDone()) return ctx.Err();
  }
  auto c = l_->AcceptSocket(ctx);
  if (!c) return c.error();
  return Track(std::move(*c));
}

std::optional<base::Result<std::unique_ptr<TrackedConn>>> CloseAllListener::TryAccept() {
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !rejecting_ || closed_; });
    if (closed_) return base::Result<std::unique_ptr<TrackedConn>>(base::ErrClosed);
  }
  auto c = l_->TryAcceptSocket();
  if (!c) return std::nullopt;
  if (!c->ok()) return base::Result<std::unique_ptr<TrackedConn>>(c->error());
  return Track(std::move(**c));
}

std::unique_ptr<TrackedConn> CloseAllListener::Track(std::unique_ptr<netconn::FdConn> c) {
  std::lock_guard lock(m_);
  if (rejecting_) {
    c->Close().IgnoreError();
    return std::make_unique<TrackedConn>(std::move(c), 0, nullptr);
  }
  int64_t id = ++next_id_;
  open_[id] = c->Fd();
  return std::make_unique<TrackedConn>(std::move(c), id, shared_from_this());
}

void CloseAllListener::CloseAndRejectConnections() {
  std::lock_guard lock(m_);
  rejecting_ = true;
  // Shut down, not closed: the descriptor stays its wrapper's until the wrapper closes it,
  // so it cannot be reused under a connection that is still being served.
  for (const auto& [id, fd] : open_) ::shutdown(fd, SHUT_RDWR);
  open_.clear();
}

void CloseAllListener::AcceptConnections() {
  std::lock_guard lock(m_);
  rejecting_ = false;
  cv_.notify_all();
}

base::Error CloseAllListener::Close() {
  auto err = l_->Close();
  CloseAndRejectConnections();
  std::lock_guard lock(m_);
  closed_ = true;
  cv_.notify_all();
  return err;
}

size_t CloseAllListener::OpenConnections() {
  std::lock_guard lock(m_);
  return open_.size();
}

void CloseAllListener::Forget(int64_t id) {
  std::lock_guard lock(m_);
  open_.erase(id);
}

}  // namespace norvak::osmason::init::lifecycle
