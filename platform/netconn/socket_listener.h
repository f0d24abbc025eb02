// The listener of stream sockets (Unix sockets and TCP): the one listener type that pipes,
// Unix sockets, TCP ports and socket-activated descriptors all are, whose connections are
// FdConns.
//
// Servers that take the connection as a Conn accept it through the Listener interface; the
// HTTP layers that hand the descriptor to their own I/O library take it as an FdConn.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::netconn {

// Decides whether an accepted peer may talk to us; an error refuses it.
using PeerCheck = std::function<base::Error(int fd)>;
// Told about every refused peer (the listener closes the connection itself).
using RefusalReporter = std::function<void(const base::Error&)>;

class SocketListener : public Listener, public ReadyListener {
 public:
  // Owns fd, a listening socket. `unlinkPath`: a socket file removed when the listener
  // closes (empty for none). `addr`: the address text ("/path/to/socket", "127.0.0.1:port").
  SocketListener(int fd, std::string addr, PeerCheck check, std::string unlinkPath);
  ~SocketListener() override;
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Waits for the next admitted connection. After Close: ErrClosed; after the context
  // ends: its error.
  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) override;
  // An admitted connection waiting in the backlog, nothing when none waits (a refused one
  // counts as none), or the failure; never blocks, so that an event loop watching Fd can
  // accept. After Close: ErrClosed.
  std::optional<base::Result<std::unique_ptr<Conn>>> TryAccept() override;
  // Stops accepting and wakes a waiting Accept; idempotent.
  base::Error Close() override;
  // The connections' network and the address text.
  netconn::Addr Addr() const override;
  int ReadyFd() const override { return fd_; }

  // Accept and TryAccept for a server that works on the socket itself.
  base::Result<std::unique_ptr<FdConn>> AcceptSocket(const base::Context& ctx);
  std::optional<base::Result<std::unique_ptr<FdConn>>> TryAcceptSocket();
  // The same as AcceptSocket until Close alone. Callers waiting at once are handed one
  // connection each by the kernel, where the context's poll would wake them all for every
  // connection.
  base::Result<std::unique_ptr<FdConn>> AcceptSocket();

  // The listening descriptor, for an event loop to watch; it stays open until destruction.
  int Fd() const { return fd_; }
  // The address text alone.
  const std::string& Address() const { return addr_; }
  // Replaces the reporter of refused peers (the default writes to standard error).
  void OnRefused(RefusalReporter reporter);
  // The network name of the connections handed out ("unix" or "tcp" by the socket's family
  // unless named otherwise).
  std::string Network() const;
  void SetNetwork(std::string network);

 private:
  // One accept: the connection, its failure, or nothing (retry) when it was refused or the
  // call was interrupted; errno then tells whether no connection was waiting.
  std::optional<base::Result<std::unique_ptr<FdConn>>> AcceptOne(int lfd);
  // The failure of an accept with errno `e`, as the listener reports it.
  base::Result<std::unique_ptr<FdConn>> AcceptFailure(int lfd, int e);

  int fd_;
  int wakeFd_;
  std::string addr_;
  PeerCheck check_;
  std::string unlinkPath_;
  mutable std::mutex m_;
  std::string network_;
  bool closed_ = false;
  RefusalReporter reporter_;
};

// "OP NET ADDR: STEP: cause", the failure of a socket call as the listeners and dialers
// report it.
base::Error SocketOpError(std::string_view op, std::string_view net, std::string_view addr, std::string_view step,
                          int code);
// The text of an IPv4 ("1.2.3.4:80") or IPv6 ("[::1]:80") socket address.
std::string InetAddrText(const sockaddr_storage& ss);

}  // namespace norvak::netconn
