// The guest engine proxies: every engine socket of the VM other than the daemon's own raw
// socket is an HTTP server whose handler is one of the guest engine-API routers, so that the
// proxy lock, the isolation mode's approvals and the rewriters apply to every client.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/backend/client.h"
#include "platform/netconn/conn.h"
#include "common/pkg/proxy/lock/lock.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/sealcell/mount-approver/approver.h"
#include "osmason/pkg/init/pkg/lifecycle-server/closeall.h"
#include "platform/conn.h"

namespace norvak::osmason::init::lifecycle {

inline constexpr const char* kRawSocket = "/var/run/norvak.raw.sock";

// Dials the upstream engine endpoint at `path` ("unix://" optional) for every request.
class norvakDialer : public proxy::Dialer {
 public:
  explicit norvakDialer(std::string path) : path_(std::move(path)) {}
  base::Result<std::unique_ptr<proxy::ConnWriteCloser>> Dial(const base::Context& ctx) override;
  std::string TargetEngine() const override { return "Linux"; }

 private:
  std::string path_;
};

// The CRI shim's binds of macOS host folders go to where the VM mounts the host.
class macHostDirRewriter : public proxy::MountRewriter {
 public:
  base::Result<proxy::RewriteMountResult> RewriteMount(const base::Context& ctx, const proxy::Mount& m) override;
};

// The proxy's side of the isolation mode's mount approver: it owns the approver's background
// work, which runs from Init until Stop.
class MountApprover {
 public:
  MountApprover(std::shared_ptr<backend::Client> client,
                std::shared_ptr<sealcell::mount_approver::MountApprover> approver);
  // Starts the approver under a child of ctx; its set-up error is returned.
  base::Error Init(const base::Context& ctx);
  // Ends the approver's background work; nothing happens before Init.
  void Stop();
  // The approver as the main router asks it about container creates.
  std::shared_ptr<proxy::MountApprover> RouterApprover() const { return router_; }

 private:
  std::shared_ptr<backend::Client> client_;
  std::shared_ptr<sealcell::mount_approver::MountApprover> approver_;
  std::shared_ptr<proxy::MountApprover> router_;
  std::mutex m_;
  base::CancelFunc stop_;
};

// The isolation mount approver's view of the backend, through the backend client.
std::shared_ptr<sealcell::mount_approver::Backend> NewApproverBackend(std::shared_ptr<backend::Client> client);

// The main proxy (the host's engine connection, TCP 2375 and the VM's engine socket): serves
// `l` until ctx ends (then the context's error) or serving fails ("starting proxy: ...").
// `approver` is null when the isolation mode is off.
base::Error RunGuestProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l,
                          std::shared_ptr<proxy::lock::Handler> lock, std::shared_ptr<backend::Client> client,
                          std::shared_ptr<MountApprover> approver, const std::string& raw_socket = kRawSocket);
// The engine socket that containers mount, in front of `upstream`; every request passes the
// isolation mode's command approver, whose Init error is returned before anything is served.
base::Error RunGuestContainerNorvakSocketProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l,
                                               const std::string& upstream, std::shared_ptr<proxy::lock::Handler> lock,
                                               std::shared_ptr<backend::Client> client);
// The CRI shim's engine socket.
base::Error RunGuestCriNorvakdSocketProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l,
                                          std::shared_ptr<proxy::lock::Handler> lock,
                                          const std::string& raw_socket = kRawSocket);

// A close-all listener as the HTTP server's listener. Each connection is an FdConn over its
// own duplicate of the tracked descriptor, which keeps the tracked connection (and its place
// in the table) until it closes: "close all" shuts the shared socket down, which the
// duplicate sees too.
//
// It is a ready listener, so that a server accepts on the worker that the listening socket's
// readiness woke and serves the first request there: no accepting task of its own, and no
// hand-over between the accept and the request.
class CloseAllNetListener : public netconn::Listener, public netconn::ReadyListener {
 public:
  CloseAllNetListener(std::shared_ptr<CloseAllListener> l, std::string network)
      : l_(std::move(l)), network_(std::move(network)) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override;
  std::optional<base::Result<std::unique_ptr<netconn::Conn>>> TryAccept() override;
  int ReadyFd() const override { return l_->ReadyFd(); }
  base::Error Close() override { return l_->Close(); }
  netconn::Addr Addr() const override { return {network_, l_->Addr()}; }

 private:
  // The connection a server serves: an FdConn over a duplicate of the tracked descriptor.
  base::Result<std::unique_ptr<netconn::Conn>> Served(std::unique_ptr<TrackedConn> c);
  std::shared_ptr<CloseAllListener> l_;
  std::string network_;
};

// Relays each connection of `l` byte for byte to the Unix socket `upstream` until ctx ends
// (then the context's error) or accepting fails ("starting proxy: ..."), each direction
// ending on its own. For forwards that do not carry the engine API.
base::Error RunRelay(const base::Context& ctx, std::shared_ptr<CloseAllListener> l, const std::string& upstream);

// Admits Unix-socket peers that are root, this process's user, or of the group that owns
// the socket file at `path` (the group its mode opens the socket to).
netconn::PeerCheck UnixPeerCheck(const std::string& path);

// Admits TCP peers whose IPv4 address lies in the subnet of the listening address (the
// gateway's own network) or is one of `also`, and no others.
netconn::PeerCheck SameSubnetCheck(const std::string& ip, int prefix_len, std::vector<std::string> also = {});

// A listener from an inherited listening socket (a descriptor given by the start script).
base::Result<std::unique_ptr<netconn::SocketListener>> ListenerFromFd(int fd, const std::string& path,
                                                                 netconn::PeerCheck check);

}  // namespace norvak::osmason::init::lifecycle
