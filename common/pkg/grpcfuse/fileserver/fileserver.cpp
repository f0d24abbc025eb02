/*
 * Assembles the file server and keeps its parts together until they are stopped. One watcher is
 * shared by the volume server and the file system server, and the latter also gets the volume
 * server as its junction watcher. Each server is offered through a host of its own: the file
 * system one on up to three kinds of listener, the volume one on a pipe's socket if asked for.
 */
#include "common/pkg/grpcfuse/fileserver/fileserver.h"

#include <unistd.h>

#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/server/desktop.h"
#include "common/pkg/grpcfuse/server/server.h"
#include "common/pkg/grpcfuse/volume/volume.h"
#include "platform/pipe.h"

namespace norvak::grpcfuse::fileserver {

namespace {

class running final : public FileServer {
 public:
  const std::string& Token() const override { return token_; }

  // The hosts stop first, because their services use the volume server and the watcher; the run
  // context is cancelled before serving_ is destroyed. The lock is held throughout, so a second
  // caller returns only once the first has finished.
  void Stop() override {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
    if (fsHost_) fsHost_->Stop();
    if (volumeHost_) volumeHost_->Stop();
    stopRun_();
    serving_.reset();
    watcher_->Stop();
  }
  ~running() override { Stop(); }

  // Members are destroyed in reverse order, so the hosts below must stay declared after the
  // services they are given as raw pointers.
  std::mutex m_;
  bool stopped_ = false;
  std::string token_;
  std::shared_ptr<volume::Watcher> watcher_;
  std::shared_ptr<volume::Server> volume_;
  std::shared_ptr<server::Server> fs_;
  std::unique_ptr<volume::WatchDebugService> fsDebug_, volumeDebug_;
  std::unique_ptr<server::Host> fsHost_, volumeHost_;
  base::CancelFunc stopRun_;
  std::unique_ptr<volume::Server::Serving> serving_;
};

}  // namespace

base::Result<std::unique_ptr<FileServer>> Start(const base::Context& ctx, Options o) {
  if (!o.paths) return base::Error::New("the file server needs a path controller");
  auto r = std::make_unique<running>();
  r->token_ = o.token.empty() ? server::NewBootToken() : o.token;
  auto w = volume::Watcher::New(o.eventAddress);
  if (!w.ok()) return w.error();
  r->watcher_ = *w;
  r->volume_ = std::make_shared<volume::Server>(r->watcher_);
  r->fs_ = server::NewServer("", {server::WithFakeOwner(), server::WithPathChanges(r->watcher_),
                                  server::WithJunctionWatcher(r->volume_),
                                  server::WithPathController(server::FromDesktop(o.paths)), server::WithMfSymlinks()});
  // Serving ends with the caller's context or with Stop, whichever comes first.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  r->stopRun_ = cancel;
  r->serving_ = r->volume_->Serve(run_ctx);

  r->fsDebug_ = std::make_unique<volume::WatchDebugService>(*r->volume_);
  // From here on a failed return destroys r, whose destructor runs Stop on whatever was started.
  auto fs_host = server::Host::New({r->fs_.get(), r->fsDebug_.get()}, r->fs_, r->token_);
  if (!fs_host.ok()) return fs_host.error();
  r->fsHost_ = std::move(*fs_host);
  if (!o.fileServerSocket.empty()) {
    if (!o.admitInit) return base::Error::New("the file server's socket needs a check of init's credentials");
    if (base::Error err = r->fsHost_->ListenUnix(o.fileServerSocket, o.admitInit)) return err;
  }
  if (o.fileServerListener) r->fsHost_->ServeUnix(o.fileServerListener);
  if (o.forwarded) r->fsHost_->ServeListener(o.forwarded, o.forwardedAdmission);

  // Without a pipe volumeHost_ stays null, which Stop allows for.
  if (!o.volumePipe.empty()) {
    auto path = ::norvak::platform::PipeSocketPath(o.volumePipe);
    if (!path.ok()) return path.error();
    r->volumeDebug_ = std::make_unique<volume::WatchDebugService>(*r->volume_);
    auto vh = server::Host::New({r->volume_.get(), r->volumeDebug_.get()}, nullptr, "");
    if (!vh.ok()) return vh.error();
    r->volumeHost_ = std::move(*vh);
    // The backend's own parts and the diagnostics program: this user, or root.
    const uid_t me = ::getuid();
    // An empty error admits the peer: if this process runs as 1000, users 1000 and 0 get in and
    // 1001 gets ErrPermission.
    if (base::Error err = r->volumeHost_->ListenUnix(*path, [me](const struct ucred& c) -> base::Error {
          if (c.uid == me || c.uid == 0) return {};
          return base::ErrPermission;
        }))
      return err;
  }
  return std::unique_ptr<FileServer>(std::move(r));
}

}  // namespace norvak::grpcfuse::fileserver
