// Listeners and dialers of stream sockets (Unix sockets and TCP), whose connections are
// netconn::FdConns.
//
// The HTTP layers above hand the descriptor to their own I/O library; these only connect
// and accept honouring a Context, and check peers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::platform {

// A connected stream socket as a connection of `network` to `remote`; the local end goes
// unnamed. It owns fd from then on.
std::unique_ptr<netconn::FdConn> NewConn(int fd, const std::string& network, std::string remote);

// Decides whether an accepted peer may talk to us; an error refuses it.
using PeerCheck = std::function<base::Error(int fd)>;
// Told about every refused peer (the listener closes the connection itself).
using RefusalReporter = std::function<void(const base::Error&)>;

class Listener {
 public:
  // `unlink_path`: a socket file removed when the listener closes (empty for none).
  Listener(int fd, std::string addr, PeerCheck check, std::string unlink_path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next admitted connection. After Close: ErrClosed; after the context
  // ends: its error.
  base::Result<std::unique_ptr<netconn::FdConn>> Accept(const base::Context& ctx);
  // The same until Close alone. Callers waiting at once are handed one connection each by
  // the kernel, where the context's poll would wake them all for every connection.
  base::Result<std::unique_ptr<netconn::FdConn>> Accept();
  // An admitted connection waiting in the backlog, nothing when none waits (a refused one
  // counts as none), or the failure; never blocks, so that an event loop watching Fd can
  // accept. After Close: ErrClosed.
  std::optional<base::Result<std::unique_ptr<netconn::FdConn>>> TryAccept();
  // The listening descriptor, for an event loop to watch; it stays open until destruction.
  int Fd() const { return fd_; }
  // Stops accepting and wakes a waiting Accept; idempotent.
  base::Error Close();
  // The address text ("/path/to/socket", "127.0.0.1:port").
  const std::string& Addr() const { return addr_; }
  // Replaces the reporter of refused peers (the default writes to standard error).
  void OnRefused(RefusalReporter reporter);
  // The network name of the connections handed out ("unix" or "tcp" by the socket's family
  // unless named otherwise).
  std::string Network() const;
  void SetNetwork(std::string network);

 private:
  // One accept: the connection, its failure, or nothing (retry) when it was refused or the
  // call was interrupted; errno then tells whether no connection was waiting.
  std::optional<base::Result<std::unique_ptr<netconn::FdConn>>> AcceptOne(int lfd);
  // The failure of an accept with errno `e`, as the listener reports it.
  base::Result<std::unique_ptr<netconn::FdConn>> AcceptFailure(int lfd, int e);

  int fd_;
  int wake_fd_;
  std::string addr_;
  PeerCheck check_;
  std::string unlink_path_;
  mutable std::mutex m_;
  std::string network_;
  bool closed_ = false;
  RefusalReporter reporter_;
};

// The uid of the peer of a connected Unix socket (SO_PEERCRED).
base::Result<uid_t> PeerUID(int fd);
// A check that admits only peers whose uid is listed (empty list: our own uid and root).
PeerCheck AllowUIDs(std::vector<uid_t> uids);

// Unix socket listener at `path` with the socket file's mode set to `mode`. A stale socket
// file is replaced only when nothing listens on it.
base::Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, mode_t mode, PeerCheck check);
// A connection of `network` whose remote address is `path`.
base::Result<std::unique_ptr<netconn::FdConn>> DialUnix(const base::Context& ctx, std::string_view path,
                                                        const std::string& network = "unix");

// TCP on "host:port" (a numeric host; port 0 picks a free port, shown by Addr()).
base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host_port);
// A connection of network "tcp" whose remote address is `host_port`.
base::Result<std::unique_ptr<netconn::FdConn>> DialTCP(const base::Context& ctx, std::string_view host_port);

// A platform listener as a netconn listener; the listener's connections go by `network` from
// then on, and the event loop watches its descriptor.
class PlatformListener : public netconn::Listener, public netconn::ReadyListener {
 public:
  PlatformListener(std::unique_ptr<platform::Listener> l, std::string network);
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override;
  base::Error Close() override;
  netconn::Addr Addr() const override;
  int ReadyFd() const override { return l_->Fd(); }
  std::optional<base::Result<std::unique_ptr<netconn::Conn>>> TryAccept() override;
  // The listener underneath, for servers that accept from it themselves.
  platform::Listener& Platform() { return *l_; }

 private:
  std::unique_ptr<platform::Listener> l_;
};

}  // namespace norvak::platform
