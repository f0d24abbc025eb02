#include "common/cmd/corehost/internal/fileservertask/fileservertask.h"

#include <charconv>

#include "common/pkg/grpcfuse/fileserver/fileserver.h"
#include "common/pkg/hvsock/hvsock.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::fileservertask {
namespace {
logger::ComponentLogger log() { return logger::Component("server"); }
}  // namespace

base::Result<std::pair<std::string, std::string>> SplitAddress(std::string_view addr) {
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return base::Error::New("address format is <protocol>:<address>");
  return std::pair<std::string, std::string>{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

namespace {

// The Unix socket that stands for a Hyper-V socket port on this machine.
base::Result<std::string> vsockPath(const std::string& port) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) return base::Errorf("invalid port %q", port);
  auto dir = hvsock::SocketDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/" + hvsock::PortGUID(n).String();
}

// The Hyper-V socket of a port, open to the VM's init alone (it runs as root).
base::Result<std::shared_ptr<::norvak::netconn::SocketListener>> openVsock(const std::string& port) {
  auto path = vsockPath(port);
  if (!path.ok()) return path.error();
  return grpcfuse::server::ListenUnixAdmitting(*path, grpcfuse::server::AdmitPeer(0));
}

// The file server's own port can still be held for a while by the VM of a backend that is
// going away: that port is tried again each second, up to 20 times.
base::Result<std::shared_ptr<::norvak::netconn::SocketListener>> listenVsock(const base::Context& ctx,
                                                                        const std::string& port) {
  auto l = openVsock(port);
  if (l.ok() || port != "4099") return l;
  base::Error last = l.error();
  log().Errorf("listen(vsock:4099) failed: %v", last);
  for (int retry = 1; retry <= 20; ++retry) {
    if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();
    l = openVsock(port);
    if (l.ok()) {
      log().Infof("succeeded creating listener(vsock, 4099) after %d retries", retry);
      return l;
    }
    last = l.error();
    log().Errorf("listen(vsock:4099) failed: %v", last);
  }
  return base::Errorf("retrying listen(vsock:4099) for 20 secs: %w", last);
}

// What the file-system addresses come to: at most one forwarded service and one socket.
struct fsListeners {
  std::shared_ptr<netconn::Listener> forwarded;
  std::shared_ptr<::norvak::netconn::SocketListener> vsock;
  void Close() {
    if (forwarded) forwarded->Close().IgnoreError();
    if (vsock) vsock->Close().IgnoreError();
    forwarded.reset();
    vsock.reset();
  }
};

base::Error openFS(const base::Context& ctx, const Addresses& a, grpcfuse::fileserver::Options& o,
                   fsListeners& out) {
  for (const std::string& addr : a.FS) {
    auto split = SplitAddress(addr);
    const auto [proto, where] = split.ok() ? *split : std::pair<std::string, std::string>{};
    base::Error err;
    if (!split.ok()) {
      err = base::Errorf("unable to parse address %s: %w", addr, split.error());
    } else if (proto == "socketforward" && !out.forwarded) {
      // Each forwarded stream comes as a socket, which the gRPC server reads itself.
      auto l = socketforward::Listen(where, socketforward::kSocketPair);
      if (l.ok()) {
        out.forwarded = *l;
      } else {
        err = l.error();
      }
    } else if (proto == "vsock" && !out.vsock) {
      auto l = listenVsock(ctx, where);
      if (l.ok()) {
        out.vsock = *l;
      } else {
        err = l.error();
      }
    } else {
      err = base::Errorf("unsupported file-system address");
    }
    if (err) {
      out.Close();
      return base::Errorf("listening on %s: %w", addr, err);
    }
    log().Infof("filesystem server listening on %s", addr);
  }
  o.forwarded = out.forwarded;
  // Nobody hands init the boot token, and only the socket forwarder's link to the VM reaches
  // a forwarded service: what comes in on it is init's.
  o.forwardedAdmission = grpcfuse::server::Host::Admission::Init;
  o.fileServerListener = out.vsock;
  return {};
}

}  // namespace

StartFunc NewStart(Addresses a, std::shared_ptr<pathcontroller::DesktopPathController> paths) {
  return [a, paths](const base::Context& ctx) -> base::Result<std::function<void()>> {
    grpcfuse::fileserver::Options o;
    o.paths = paths;
    auto volume = SplitAddress(a.Volume);
    if (!volume.ok()) {
      return base::Errorf("listening on %s: %w", a.Volume, base::Errorf("parsing address %s: %w", a.Volume, volume.error()));
    }
    if (volume->first != "npipe") return base::Errorf("listening on %s: unsupported protocol", a.Volume);
    o.volumePipe = volume->second;
    if (!SplitAddress(a.Event).ok()) return base::Errorf("address format is <protocol>:<address>: %s", a.Event);
    o.eventAddress = a.Event;
    fsListeners fs;
    if (base::Error err = openFS(ctx, a, o, fs)) return err;
    log().Infof("file ownership will be determined by the calling user (\"fake owner\" mode)");
    log().Infof("using mfsymlinks");
    auto started = grpcfuse::fileserver::Start(ctx, o);
    if (!started.ok()) {
      fs.Close();
      return started.error();
    }
    std::shared_ptr<grpcfuse::fileserver::FileServer> server = std::move(*started);
    return std::function<void()>([server, fs]() mutable {
      server->Stop();
      fs.Close();
    });
  };
}

FileserverService::FileserverService(const base::Context& ctx, StartFunc start) : start_(std::move(start)) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

FileserverService::~FileserverService() { Stop(); }

void FileserverService::Stop() {
  cancel_();
  std::lock_guard l(m_);
  // A set-up in flight sees ctx_ done and ends soon (its retries wait on ctx_).
  setUp_.Reset();
  base::LoopRegistration end;
  {
    std::lock_guard r(runM_);
    end = std::move(end_);
  }
  end.Reset();  // waits for an end in flight
  endRun();     // or ends the run itself
}

void FileserverService::setUp() {
  // Set-up waits up to 20 s for a port still held.
  base::LongWork waits;
  log().Infof("starting grpcfuse fileserver");
  auto stop = start_(ctx_);
  if (!stop.ok()) {
    log().Errorf("starting grpcfuse fileserver: %v", stop.error());
    started_ = false;  // last: HandleEvent may then replace this registration
    return;
  }
  std::lock_guard r(runM_);
  stopRun_ = std::move(*stop);
  end_ = base::EventLoop::Process().WhenDone("grpcfuse fileserver", ctx_, [this] { endRun(); });
}

void FileserverService::endRun() {
  std::function<void()> stop;
  {
    std::lock_guard r(runM_);
    stop = std::exchange(stopRun_, nullptr);
  }
  if (stop) stop();
}

base::Error FileserverService::HandleEvent(const backend::events::Event& ev) {
  if (ev.Norvak != "starting") return {};
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return {};
  std::lock_guard l(m_);
  if (ctx_.IsDone()) {
    started_ = false;
    return {};
  }
  log().Infof("initializing grpcfuse fileserver");
  // A previous run has failed its set-up (started was clear): its registration has run.
  setUp_ = base::EventLoop::Process().Post("grpcfuse fileserver", [this] { setUp(); });
  return {};
}

}  // namespace norvak::corehost::fileservertask
