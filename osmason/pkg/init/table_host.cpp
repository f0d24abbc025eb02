// The tasks that serve the host: the log ring, the socket forwarding, the control and
// pause/unpause servers, the engine's start and the kernel's log.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/ipc/server.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/services/forward_accept.h"
#include "common/pkg/socketforward/proxy.h"
#include "osmason/pkg/common/engine/engine.h"
#include "osmason/pkg/common/logging/logging.h"
#include "osmason/pkg/common/vmpaths/vmpaths.h"
#include "osmason/pkg/init/control/control.h"
#include "osmason/pkg/init/kmsg.h"
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"
#include "osmason/pkg/init/procd/procd.h"
#include "osmason/pkg/init/socketforwarder/socketforwarder.h"
#include "osmason/pkg/init/table.h"
#include "osmason/pkg/init/table_internal.h"

namespace norvak::osmason::init {

namespace {

namespace fs = std::filesystem;
using table_internal::kGuestServices;
using table_internal::kHostServices;
using table_internal::Log;
using table_internal::StartServer;

std::atomic<memlogd::Memlogd*> g_ring{nullptr};

constexpr const char* kQuerySocket = "/run/guest-services/memlogdq.sock";

// Each line init logs goes to the ring's socket pair, then to standard error.
class TeeWriter : public logger::Writer {
 public:
  explicit TeeWriter(int fd) : fd_(fd) {}
  ~TeeWriter() override { ::close(fd_); }
  base::Partial<size_t> Write(std::string_view p) override {
    std::string_view rest = p;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the ring is gone: standard error still gets the line
      rest.remove_prefix(n);
    }
    return logger::Stderr()->Write(p);
  }

 private:
  int fd_;
};

base::Result<int> BindDatagram(const std::string& path) {
  ::unlink(path.c_str());
  int d = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (d < 0) return base::Wrap(base::Errno(errno), "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(d);
    return base::Errno(e);
  }
  return d;
}

struct ProxyLockWire {
  int64_t timeout = 0;  // nanoseconds
};
BOOST_DESCRIBE_STRUCT(ProxyLockWire, (), (timeout))

// The host's engine API proxy lock, through the backend.
class BackendLock : public procd::ProxyLock {
 public:
  BackendLock()
      : client_(ipc::NewClient("pause/unpause", common::vmpaths::BackendSocket(common::vmpaths::ModeVM, ""), "BackendAPI",
                               {ipc::WithPingDisabled()})
                    ->WithDial([](const base::Context& c, const std::string& a) { return platform::DialUnix(c, a); })) {}
  base::Error LockProxy(const base::Context& ctx, base::Duration timeout) override {
    // A lock that arrives later than it lasts is of no use: the call gets the lock's time too.
    auto [c, cancel] = base::WithTimeout(ctx, timeout);
    base::ScopedCancel release(cancel);
    return client_->POSTWithContext(c, "/proxy/lock", ProxyLockWire{timeout.count()});
  }
  base::Error UnlockProxy(const base::Context& ctx) override {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2));
    base::ScopedCancel release(cancel);
    return client_->POSTWithContext(c, "/proxy/unlock", nullptr);
  }

 private:
  std::unique_ptr<ipc::Client> client_;
};

// A listening socket's descriptor, closed with its owner.
struct ListeningSocket {
  explicit ListeningSocket(int d) : fd(d) {}
  ListeningSocket(ListeningSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ListeningSocket& operator=(ListeningSocket&&) = delete;
  ~ListeningSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Listens on path, replacing whatever file (a stale socket, a link) lies there.
base::Result<int> ListenUnixFd(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Errorf("creating %s: %v", fs::path(path).parent_path().string(), base::Error::New(ec.message()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", path, errno);
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("socket path %s too long", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int d = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d < 0) return base::Errno(errno);
  if (::bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(d, SOMAXCONN) != 0) {
    int e = errno;
    ::close(d);
    return base::Errno(e);
  }
  return d;
}

// The VM image's engine start script; the local VM's launcher names the one that stands for
// its image.
std::string EngineStartScript() {
  const char* s = std::getenv("NORVAK_ENGINE_START_SCRIPT");
  return s && *s ? s : "/usr/local/bin/start-norvak";
}

// The files the engine's start reads first, as the VM image lists them: a path per line, a
// folder standing for the files directly in it.
constexpr const char* kEngineStartFiles = "/etc/norvak/engine-start-files";

// Reads the listed files once, in their order. The VM's root is a fresh mount at every boot:
// a program started from it reads itself from the disk image page by page, which made the
// engine's first start take several times as long as its later ones. Read while the VM waits
// for the host, they are in memory when the engine starts.
void WarmEngineFiles(const std::string& list) {
  std::ifstream in(list);
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::error_code ec;
    if (!fs::is_directory(line, ec)) {
      files.push_back(line);
      continue;
    }
    std::vector<std::string> inFolder;
    for (const auto& e : fs::directory_iterator(line, ec)) {
      if (e.is_regular_file(ec) && !e.is_symlink(ec)) inFolder.push_back(e.path().string());
    }
    std::sort(inFolder.begin(), inFolder.end());
    files.insert(files.end(), inFolder.begin(), inFolder.end());
  }
  std::vector<char> buf(1 << 20);
  for (const std::string& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a help, not a need: the engine reads what is missing itself
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

memlogd::Memlogd* Ring() { return g_ring.load(); }

services::InitResult Services::startMemlogd(const base::Context&) {
  std::error_code ec;
  fs::create_directories(kGuestServices, ec);
  if (ec) return {nullptr, base::Errorf("creating %s: %v", kGuestServices, base::Error::New(ec.message()))};
  auto query = services::ListenUnix(base::Context::Background(), kQuerySocket);
  if (!query) return {nullptr, base::Wrap(query.error(), base::Sprintf("listening on %s", kQuerySocket))};
  fs::create_directories("/var/run", ec);
  if (ec) return {nullptr, base::Errorf("creating %s: %v", "/var/run", base::Error::New(ec.message()))};
  std::string ext(common::logging::kExternalLoggingSocket);
  auto d = BindDatagram(ext);
  if (!d) return {nullptr, base::Wrap(d.error(), base::Sprintf("listening on %s", ext))};
  static auto* ring = new memlogd::Memlogd(*d, std::move(*query));  // lives until the process ends
  g_ring = ring;
  auto pair = common::logging::LoggingSocketpair();
  if (!pair) return {nullptr, base::Wrap(pair.error(), "creating socketpair for logging")};
  logger::ProcessLogger()->SetOutput(std::make_shared<TeeWriter>(pair->first));
  int read_end = pair->second;
  // Served from the event loop: the ring and its streams and readers hold no thread.
  return {nullptr, {}, [read_end](const base::Context& ctx, services::FinishFunc finish) {
            ring->Start(ctx, std::move(finish));
            ring->ReadStream(read_end, "init");
          }};
}

bool Services::linkedToHost() {
  if (isWSL2) return true;
  static const bool named = [] {
    std::ifstream in("/proc/cmdline");
    std::string line;
    std::getline(in, line);
    auto u = socketforwarder::parseSocketforward(line);
    return u.ok() && u->has_value();
  }();
  return named;
}

services::InitResult Services::startSocketForward(const base::Context& ctx) {
  // A link to the host handed over or named on the kernel command line is served by the
  // forwarding session.
  if (linkedToHost()) {
    socketforwarder::Config cfg;
    cfg.isWSL2 = isWSL2;
    return socketforwarder::startSocketForward(ctx, cfg);
  }
  // The local VM's forwarding: each forwarded service is a Unix socket of its own in the
  // forwarding folder, which the launcher makes reachable from the host. The host serves its
  // services there under their own names; the guest services the host calls are relayed
  // there from their sockets in the VM.
  std::error_code ec;
  fs::create_directories(ForwardDir(), ec);
  if (ec) return {nullptr, base::Errorf("creating %s: %v", ForwardDir(), base::Error::New(ec.message()))};
  ::chmod(ForwardDir().c_str(), 0700);
  if (!fs::exists(fs::symlink_status(kHostServices))) {
    fs::create_directory_symlink(ForwardDir(), kHostServices, ec);
    if (ec) return {nullptr, base::Errorf("linking %s: %v", kHostServices, base::Error::New(ec.message()))};
  }
  struct Relay {
    std::shared_ptr<lifecycle::CloseAllListener> l;
    std::string upstream;
  };
  auto relays = std::make_shared<std::vector<Relay>>();
  // The lifecycle API, the VM end of the host's engine connection under the name the host's
  // engine socket has, and the Event service through which the host's watcher reports
  // changes of shared folders.
  for (auto [name, guest] : {std::pair<const char*, const char*>{"lifecycle-server", "lifecycle-server.sock"},
                             {"engine", "norvak.proxy.sock"},
                             {"filesystem-event", "filesystem-event.sock"}}) {
    std::string path = ForwardDir() + "/" + name + ".sock";
    auto l = platform::ListenUnix(path, 0600, platform::AllowUIDs({}));
    if (!l) return {nullptr, base::Wrap(l.error(), base::Sprintf("listening on %s", path))};
    relays->push_back({std::make_shared<lifecycle::CloseAllListener>(std::move(*l)),
                       std::string(kGuestServices) + "/" + guest});
  }
  return {[relays](const base::Context& c) -> base::Error {
            base::ErrGroup group(c);
            for (const auto& r : *relays) {
              group.Go([&group, r]() -> base::Error {
                auto err = lifecycle::RunRelay(group.context(), r.l, r.upstream);
                return base::Is(err, base::ErrCanceled) ? base::Error() : err;
              });
            }
            return group.Wait();
          },
          {}};
}

namespace {

// The streams of the control API's forwarded connections: the answer to a shutdown comes once
// the services have stopped, the task that accepted them included, so they are the process's.
socketforward::ProxyStreams& controlStreams() {
  static base::NoDestructor<socketforward::ProxyStreams> streams;
  return *streams;
}

}  // namespace

services::InitResult Services::startControlServer(const base::Context& ctx) {
  const std::string path = ForwardDir() + "/control-init.sock";
  auto server = StartServer(ctx, path, [this] { return control::NewServer(stop_); });
  if (!server) return {nullptr, base::Wrap(server.error(), "socket forwarding on control-init")};
  // The host reaches the API as the forwarded service "control-init": each connection of it is
  // relayed to the socket above, which the local VM's host side reaches in the VM's folder too.
  auto forwarded = services::ForwardAndAccept("control-init", [path](const base::Context&) {
    return services::Accepting{
        [path](std::unique_ptr<netconn::Conn> c) -> base::Error {
          auto server = platform::DialUnix(base::Context::Background(), path);
          if (!server.ok()) {
            Log().Warnf("control-init: %v", server.error());
            c->Close().IgnoreError();
            return {};
          }
          controlStreams().Start(base::Context::Background(), std::shared_ptr<netconn::Conn>(std::move(c)),
                                 std::shared_ptr<netconn::Conn>(std::move(*server)));
          return {};
        },
        [](const base::Error& why) { return why; }};
  });
  if (!forwarded) return {nullptr, forwarded.error()};
  // The task ends once both have ended, with the first failure.
  services::StartFunc both = [s = *server, f = *forwarded](const base::Context& c, services::FinishFunc finish) {
    struct Ends {
      std::mutex m;
      int left = 2;
      base::Error err;
    };
    auto ends = std::make_shared<Ends>();
    auto one = [ends, finish](base::Error err) {
      base::Error result;
      {
        std::lock_guard lock(ends->m);
        if (err && !ends->err) ends->err = err;
        if (--ends->left > 0) return;
        result = ends->err;
      }
      finish(result);
    };
    s(c, one);
    f(c, one);
  };
  return {nullptr, {}, both};
}

services::InitResult Services::startPauseUnpause(const base::Context& ctx) {
  procd::Config cfg;
  cfg.PauseRootProcesses = !isWSL2;
  cfg.Backend = std::make_shared<BackendLock>();
  if (const char* d = std::getenv("WSL_DISTRO_NAME")) cfg.Distro = d;
  auto p = std::make_shared<procd::Procd>(cfg);
  auto start = services::ListenAndStart(
      ctx, std::string(kGuestServices) + "/procd.sock",
      [p](const base::Context& c, netconn::SocketListener& l, services::FinishFunc finish) {
        p->Start(c, l, [p, finish = std::move(finish)](base::Error err) { finish(std::move(err)); });
      });
  if (!start) return {nullptr, start.error()};
  return {nullptr, {}, *start};
}

services::InitResult Services::startNorvakd(const base::Context&) {
  // In the order the start script takes them as descriptors 3, 4 and 5.
  auto socks = std::make_shared<std::vector<ListeningSocket>>();
  for (std::string path : {std::string(kGuestServices) + "/norvak.proxy.sock", std::string(common::engine::kRawSocket),
                           std::string(common::engine::kEngineSocket)}) {
    auto fd = ListenUnixFd(path);
    if (!fd) return {nullptr, base::Wrap(fd.error(), base::Sprintf("listening on %s", path))};
    socks->emplace_back(*fd);
    if (!path.starts_with(kGuestServices) && ::chmod(path.c_str(), 0660) != 0) {
      return {nullptr, base::Wrap(base::Errno(errno), base::Sprintf("chmod %s", path))};
    }
  }
  auto warm = std::make_shared<base::Task>("engine files", [] { WarmEngineFiles(kEngineStartFiles); });
  // The start script runs for the engine's whole life: its exit and the readiness before it are
  // waited for by the event loop.
  return {nullptr, {}, [this, socks, warm](const base::Context& c, services::FinishFunc finish) {
            startWhenReady(c, std::move(finish), [c, socks](services::FinishFunc finish) {
              std::string script = EngineStartScript();
              auto log = common::logging::NewLogger("01-norvak");
              if (!log) return finish(base::Wrap(log.error(), "creating logger"));
              std::vector<ListeningSocket> dups;
              auto cmd = std::make_shared<base::Command>(c, script);
              for (const auto& s : *socks) {
                dups.emplace_back(::fcntl(s.fd, F_DUPFD_CLOEXEC, 3));
                cmd->ExtraFiles.push_back(dups.back().fd);
              }
              cmd->Stdout = base::Stdio::Fd(*log);
              cmd->Stderr = base::Stdio::Fd(*log);
              // The lifecycle server stops its daemon on SIGTERM; the power-off ends what is left.
              cmd->CancelSignal = SIGTERM;
              cmd->WaitDelay = std::chrono::seconds(10);
              Log().Infof("running the engine start script %s", script);
              table_internal::RunFromLoop(cmd, [c, socks, script, fd = *log, finish](base::Error err) {
                ::close(fd);
                if (c.IsDone()) return finish({});
                if (err) return finish(base::Wrap(err, "running " + script));
                socks->clear();
                finish({});
              });
            });
          }};
}

services::InitResult Services::startDevEnv(const base::Context&) {
  // The local VM runs on this machine's own root, which no VM image laid out: without the
  // program there is nothing to serve, and its absence must not end the VM.
  if (kernel_.Local() && ::access("/usr/bin/workguest", X_OK) != 0) {
    Log().Info("devenv: this root holds no /usr/bin/workguest; the development environments' volumes are not served");
    return {};
  }
  auto log = common::logging::NewLogger("devenv");
  if (!log) return {nullptr, base::Wrap(log.error(), "creating logger")};
  const int fd = *log;
  return {nullptr, {}, [fd](const base::Context& c, services::FinishFunc finish) {
            auto cmd = std::make_shared<base::Command>(
                c, "/usr/bin/workguest",
                std::vector<std::string>{"-socket", std::string(kGuestServices) + "/devenv-volumes.sock"});
            cmd->Stdout = base::Stdio::Fd(fd);
            cmd->Stderr = base::Stdio::Fd(fd);
            table_internal::RunFromLoop(cmd, [c, fd, finish](base::Error err) {
              ::close(fd);
              finish(c.IsDone() ? base::Error() : err);
            });
          }};
}

services::InitResult Services::startKernelLogger(const base::Context&) {
  if (kernel_.Local()) {
    Log().Info("kernel logger: the kernel's log is this host's; the local VM does not read it");
    return {};
  }
  int kmsg = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (kmsg < 0) return {nullptr, base::PathErrno("open", "/dev/kmsg", errno)};
  return {[kmsg](const base::Context& ctx) -> base::Error {
            auto pair = common::logging::LoggingSocketpair();
            if (!pair) {
              ::close(kmsg);
              return base::Wrap(pair.error(), "creating socketpair for logging");
            }
            // The ring reads its end from the event loop, to the end of the stream.
            if (memlogd::Memlogd* ring = Ring()) {
              ring->ReadStream(pair->second, "kmsg");
            } else {
              ::close(pair->second);
            }
            timespec up{};
            ::clock_gettime(CLOCK_BOOTTIME, &up);
            base::Time boot = base::FromUnixNano(base::UnixNano(base::Now()) - (up.tv_sec * 1000000000LL + up.tv_nsec));
            logger::desktopFormatter console("kmsg", true, logger::FileTimeLayout), file("kmsg", false, logger::FileTimeLayout);
            KmsgFilter filter;
            char buf[8192];
            while (true) {
              ssize_t n = ::read(kmsg, buf, sizeof(buf));
              if (n < 0 && errno == EAGAIN) {
                pollfd p[2] = {{kmsg, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
                ::poll(p, 2, -1);
                if (ctx.IsDone()) break;
                continue;
              }
              if (n < 0 && (errno == EINTR || errno == EPIPE)) continue;  // EPIPE: records were overwritten
              if (n <= 0) break;
              auto rec = ParseKmsg(std::string_view(buf, n), boot);
              if (!rec) continue;
              for (const auto& line : filter.Lines(rec->text)) {
                logger::Entry e{logger::Level::Info, rec->time, line, {}};
                std::string c = console.Bytes(e), f = file.Bytes(e);
                if (c.ends_with("\r\n")) c.erase(c.size() - 2, 1);  // one line feed on Linux
                // The console copy is best effort: the file copy below is the record that counts.
                logger::Stderr()->Write(c).IgnoreError();
                if (::send(pair->first, f.data(), f.size(), MSG_NOSIGNAL) < 0) break;
              }
            }
            ::close(pair->first);
            ::close(kmsg);
            return {};
          },
          {}};
}

}  // namespace norvak::osmason::init
