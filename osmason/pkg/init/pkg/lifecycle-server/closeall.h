// A listener whose owner can, at any moment, end every connection it handed out and hold
// new ones back, and later let them through again: while the engine daemon stops, its
// clients lose their connections at once instead of hanging on a daemon that is going.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::osmason::init::lifecycle {

class CloseAllListener;

// A connection handed out by a CloseAllListener; it leaves the listener's table when closed.
class TrackedConn {
 public:
  TrackedConn(std::unique_ptr<netconn::FdConn> conn, int64_t id, std::shared_ptr<CloseAllListener> owner)
      : conn_(std::move(conn)), id_(id), owner_(std::move(owner)) {}
  ~TrackedConn() { Close().IgnoreError(); }
  netconn::FdConn& conn() { return *conn_; }
  int64_t id() const { return id_; }
  // Ends the sending direction while reading goes on.
  base::Error CloseWrite();
  base::Error Close();

 private:
  std::unique_ptr<netconn::FdConn> conn_;
  int64_t id_;
  std::shared_ptr<CloseAllListener> owner_;
  bool closed_ = false;
};

class CloseAllListener : public std::enable_shared_from_this<CloseAllListener> {
 public:
  explicit CloseAllListener(std::unique_ptr<netconn::SocketListener> l) : l_(std::move(l)) {}

  // Waits while connections are held back, then accepts. A connection that arrives just as
  // holding back begins is ended at once and handed out untracked (id 0).
  base::Result<std::unique_ptr<TrackedConn>> Accept(const base::Context& ctx);
  // Accept for a server that watches ReadyFd: a waiting connection, nothing when none waits,
  // or the failure. While connections are held back it waits as Accept does, on the worker
  // that the readiness woke: the held connections stay in the backlog, and nothing else
  // of this listener runs meanwhile.
  std::optional<base::Result<std::unique_ptr<TrackedConn>>> TryAccept();
  // Readable while a connection waits to be accepted.
  int ReadyFd() const { return l_->ReadyFd(); }
  // Ends every open connection (their peers see the end of the stream) and holds new ones.
  void CloseAndRejectConnections();
  void AcceptConnections();
  // Closes the listener and every connection; a waiting Accept fails once woken.
  base::Error Close();
  const std::string& Addr() const { return l_->Address(); }
  size_t OpenConnections();

 private:
  friend class TrackedConn;
  void Forget(int64_t id);
  // Tracks an accepted connection, or ends it at once when holding back has begun meanwhile
  // (handed out untracked, id 0).
  std::unique_ptr<TrackedConn> Track(std::unique_ptr<netconn::FdConn> c);

  std::unique_ptr<netconn::SocketListener> l_;
  std::mutex m_;
  std::condition_variable cv_;
  int64_t next_id_ = 0;
  std::map<int64_t, int> open_;  // id -> descriptor
  bool rejecting_ = false;
  bool closed_ = false;
};

}  // namespace norvak::osmason::init::lifecycle
