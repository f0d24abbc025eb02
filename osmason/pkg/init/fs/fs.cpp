/*
 * Sets up the VM's end of host file sharing and makes the mounts of the chosen mode.
 * FUSEServer::New readies the socket paths and checks the address. Start then dials the host file
 * server, serves the Mount and Event services on two Unix sockets and leaves their shutdown to the
 * event loop; Run is Start plus a wait. Mount is the other half: for "grpcfuse" and "virtiofs" it
 * calls back into the Mount service through its socket, so those modes need a server running
 * beside them.
 */
#include "osmason/pkg/init/fs/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "base/format.h"
#include "base/loop.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/pb/mount.grpc.pb.h"
#include "osmason/pkg/init/fs/fusemount.h"
#include "osmason/pkg/init/fs/log.h"

namespace norvak::osmason::init::fs {

std::string FileServerAddr(std::string_view cmdline, const std::string& forwardDir) {
  if (cmdline.find(kTunnelConnect) != std::string_view::npos) return "vsock:4099";
  return "unix:" + forwardDir + "/filesystem.sock";
}

namespace {

// A stale socket file from an earlier run would make the listen fail.
base::Error PrepareSocket(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::Wrap(base::Errno(ec.value()), "creating the folder of " + path);
  // ENOENT is the normal case of a first start, with nothing to remove.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", path, errno);
  return {};
}

}  // namespace

// The sockets are prepared even when fsAddr is empty. The address is parsed here only to refuse a
// bad one early; Start parses it again for its parts.
base::Result<std::unique_ptr<FUSEServer>> FUSEServer::New(FUSEServerConfig cfg) {
  Log().Info("starting FUSE client");
  for (const std::string* s : {&cfg.eventSocket, &cfg.mountSocket})
    if (auto err = PrepareSocket(*s)) return base::Wrap(err, "unable to create listener for mount requests");
  if (cfg.fsAddr.empty()) {
    Log().Info("FUSE server disabled");
  } else if (auto addr = grpcfuse::ParseAddr(cfg.fsAddr); !addr.ok()) {
    return base::Wrap(addr.error(), base::Sprintf("parsing filesystem server address %s", cfg.fsAddr));
  }
  return std::unique_ptr<FUSEServer>(new FUSEServer(std::move(cfg)));
}

base::Error FUSEServer::Run(const base::Context& ctx, const FilesharingMode& mode) {
  // Start may call finish on this thread before Recv is reached, for instance when the dial fails.
  // The channel's one slot keeps the result until then.
  base::Channel<base::Error> ended{1};
  Start(ctx, mode, [&ended](base::Error err) { ended.TrySend(err); });
  return ended.Recv().value_or(base::Error{});
}

// On an empty address or a failed step, finish runs on the caller's thread before Start returns;
// otherwise it runs after ctx has ended. It is moved into the closure last, so the early returns
// can still use it.
void FUSEServer::Start(const base::Context& ctx, const FilesharingMode& mode, std::function<void(base::Error)> finish) {
  if (cfg_.fsAddr.empty()) return finish({});
  Log().Infof("Creating grpcfuse mount server for mode %s", mode);
  auto addr = grpcfuse::ParseAddr(cfg_.fsAddr);
  if (!addr.ok()) return finish(addr.error());
  Log().Infof("connecting to filesystem server on %s:%s", addr->network, addr->address);
  auto conn = grpcfuse::DialGRPC(addr->network, addr->address);
  if (!conn.ok()) {
    return finish(base::Wrap(conn.error(), base::Sprintf("connecting to filesystem server on %s", addr->address)));
  }
  auto rewriter = std::make_shared<GRPCFuseRewriter>(cfg_.hostMount);
  // Calls made beside others get connections of their own.
  auto more = [network = addr->network, address = addr->address]() -> std::shared_ptr<grpc::Channel> {
    auto c = grpcfuse::DialGRPC(network, address, true);
    // The dial's error is dropped; a null channel is the only sign of failure.
    return c.ok() ? *c : nullptr;
  };
  auto mounter = cfg_.mounter ? cfg_.mounter
                              : std::make_shared<FuseMounter>(std::make_shared<grpcfuse::client::Connection>(
                                    *conn, cfg_.fsAddr, cfg_.connectWait, more));
  // The gRPC server keeps only a raw pointer to this service, and the shutdown closure does not
  // hold it. The member does, which is why the FUSEServer must outlive the shutdown.
  mounts_ = std::make_shared<MountServer>(mounter, rewriter);
  std::shared_ptr<Invalidator> invalidator;
  // Under virtiofs, changes are invalidated through the kernel's files in injectDir; in other
  // modes through the mount that the Mount service recorded, hence the shared mounts_.
  if (mode == "virtiofs")
    invalidator = std::make_shared<KernelInvalidator>(cfg_.events.injectDir);
  else
    invalidator = std::make_shared<FuseInvalidator>(mounts_);
  auto events = std::make_shared<EventServer>(ctx, rewriter, invalidator, cfg_.events);

  grpc::ServerBuilder mb, eb;
  mb.AddListeningPort("unix:" + cfg_.mountSocket, grpc::InsecureServerCredentials());
  mb.RegisterService(mounts_.get());
  eb.AddListeningPort("unix:" + cfg_.eventSocket, grpc::InsecureServerCredentials());
  // One WriteMany call can carry many events, so the event side sets its own receive limit.
  eb.SetMaxReceiveMessageSize(grpcfuse::kMaxMessage);
  eb.RegisterService(events.get());
  std::shared_ptr<grpc::Server> mountServer = mb.BuildAndStart();
  if (!mountServer) return finish(base::Errorf("grpcServer serving: listening on %s failed", cfg_.mountSocket));
  Log().Info("listening for mount/unmount requests");
  std::shared_ptr<grpc::Server> eventServer = eb.BuildAndStart();
  if (!eventServer) {
    // The mount server is already taking calls, so it is stopped before the failure is reported.
    mountServer->Shutdown(std::chrono::system_clock::now());
    return finish(base::Errorf("eventGrpcServer serving: listening on %s failed", cfg_.eventSocket));
  }
  Log().Infof("listening for inotify event injections on %s:%s", "unix", cfg_.eventSocket);
  // The wait for the end is a registration, not a thread; the shutdown, which waits for the
  // calls in flight, runs on a worker of the pool.
  stop_ = base::EventLoop::Process().WhenDone(
      "fs servers stop", ctx,
      [mountServer, eventServer, events, finish = std::move(finish)]() mutable {
        base::LongWork held;
        // At once, not gracefully: calls in flight end with the services.
        mountServer->Shutdown(std::chrono::system_clock::now());
        eventServer->Shutdown(std::chrono::system_clock::now());
        mountServer->Wait();
        eventServer->Wait();
        // The servers go before events, because they point to that service without owning it.
        mountServer.reset();
        eventServer.reset();
        events.reset();  // its injection task ends here, before the end is told
        // A local copy keeps the callback alive while it runs, even if it drops whatever holds
        // this closure.
        auto done = std::move(finish);
        done({});
      });
}

base::Error MountGRPCFUSE(const base::Context& ctx, const std::string& mountSocket, const std::string& clientPath) {
  Log().Infof("mount server is on %s:%s", "unix", mountSocket);
  auto conn = grpcfuse::DialGRPC("unix", mountSocket);
  if (!conn.ok()) return base::Wrap(conn.error(), base::Sprintf("contacting mount service %s:%s", "unix", mountSocket));
  auto stub = pb::Mount::NewStub(*conn);
  pb::MountRequest req;
  req.set_clientpath(clientPath);
  pb::MountResponse resp;
  // Shared with the cancel callback, which may run on another thread.
  auto cc = std::make_shared<grpc::ClientContext>();
  grpcfuse::WithCallOptions(*cc);
  // The call waits for the service to come up; the task's end still stops it.
  auto stop = base::AfterFunc(ctx, [cc] { cc->TryCancel(); });
  grpc::Status st = stub->Mount(cc.get(), req, &resp);
  stop();
  if (!st.ok()) return base::Errorf("calling mount service: %s", st.error_message());
  // ALREADYMOUNTED passes as success, so asking twice is harmless.
  if (resp.status() == pb::MountResponse::DENIED) return base::Error::New("request to mount denied by the server");
  Log().Infof("grpcfuse mounted on %s", clientPath);
  return {};
}

base::Error Mount(const base::Context& ctx, const FilesharingMode& mode, const MountOptions& opts) {
  if (mode == "windowsNorvakd" || mode == "wsl2builtin") return {};
  if (mode == "grpcfuse") {
    // The local VM's root is this machine's, which has no host-mount folder; the VM's own
    // upper layer takes it.
    if (opts.localVM && ::mkdir(opts.hostMount.c_str(), 0755) != 0 && errno != EEXIST)
      return base::Wrap(base::PathErrno("mkdir", opts.hostMount, errno), "creating " + opts.hostMount);
    return MountGRPCFUSE(ctx, opts.mountSocket, opts.hostMount);
  }
  if (mode == "virtiofs") {
    if (opts.localVM)
      return base::Wrap(platform::kernel::ErrRefused,
                        "virtiofs mounts need the hypervisor's virtiofs devices and the kernel's fakeowner file "
                        "system, which the local VM does not have");
    // One level only: a folder left from before means a mount was made there already.
    if (::mkdir(opts.grpcfuseDir.c_str(), 0755) != 0)
      return base::Wrap(base::PathErrno("mkdir", opts.grpcfuseDir, errno), "creating " + opts.grpcfuseDir);
    // This mount comes first because it supplies lower layers for the mounts that MountVirtiofs
    // makes.
    if (auto err = MountGRPCFUSE(ctx, opts.mountSocket, opts.grpcfuseDir))
      return base::Wrap(err, "mounting grpcfuse fs");
    return MountVirtiofs(ctx, opts);
  }
  if (mode == "hostfold") {
    if (opts.localVM)
      return base::Wrap(platform::kernel::ErrRefused,
                        "hostfold mounts need the hypervisor's hostfold transport and the kernel's fakeowner file "
                        "system, which the local VM does not have");
    return MountHostfold(ctx, opts);
  }
  return base::Error::New("unknown mode value for " + mode);
}

// Polls with stat, so any existing path counts, even a plain folder with nothing mounted on it.
// The first look comes before the limit and ctx are checked: a path already there succeeds even if
// ctx has ended.
base::Error WaitForMount(const base::Context& ctx, const std::string& path, base::Duration limit) {
  Log().Infof("waiting for %s to be mounted", path);
  auto start = std::chrono::steady_clock::now();
  auto progress = start;
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    auto now = std::chrono::steady_clock::now();
    if (now - start >= limit)
      return base::Error::New(
          base::Sprintf("%s was not mounted within %s", path, base::FormatDuration(limit)));
    if (now - progress > std::chrono::seconds(1)) {
      Log().Infof("still waiting for %s to be mounted after %s", path,
                  base::FormatDuration(std::chrono::duration_cast<base::Duration>(now - start)));
      progress = now;
    }
    // This is both the 10 ms pause between looks and the watch on ctx; true means that ctx ended.
    if (ctx.WaitFor(std::chrono::milliseconds(10)))
      return base::Wrap(ctx.Err(), base::Sprintf("waiting for %s to be mounted", path));
  }
  Log().Infof("%s has been mounted", path);
  return {};
}

}  // namespace norvak::osmason::init::fs
