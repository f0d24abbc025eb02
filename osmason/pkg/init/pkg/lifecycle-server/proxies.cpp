/*
 * Puts guest proxies in front of engine sockets. Accepted connections come from a close-all
 * listener, are wrapped by CloseAllNetListener so that they stay in its table, and are served by
 * an HTTP server whose router dials the upstream through norvakDialer; the Run functions differ in
 * the approvers and rewriters they give that router. The approvers read their settings from the
 * backend client at the time they are asked. RunRelay uses the same listeners but copies bytes
 * without HTTP. The peer checks at the end produce functions that judge a connected descriptor by
 * its credentials or address.
 */
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>

#include "base/format.h"
#include "base/json_any.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/proxy/approvers.h"
#include "common/pkg/proxy/guest/guest.h"
#include "common/pkg/proxy/guest/router.h"
#include "common/pkg/proxy/hostmounts.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/router.h"
#include "common/pkg/sealcell/norvak-socket-cmd-approver/approver.h"
#include "common/pkg/socket/socket.h"

namespace norvak::osmason::init::lifecycle {

namespace {

// The logger is allocated once and never freed, so a task that still logs while the process exits
// does not meet a destroyed object.
const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("proxy"));
  return *log;
}

// Copies both ways until both directions have ended (or the context has); each end of
// stream is passed on as a half-close.
void Relay(const base::Context& ctx, TrackedConn& client, netconn::FdConn& up) {
  // One thread serves both directions with one buffer. That works because each chunk is written
  // out in full before the next read, at the price that a slow receiver also delays the other
  // direction.
  int a = client.conn().Fd(), b = up.Fd();
  bool a_open = true, b_open = true;
  char buf[32 * 1024];
  while ((a_open || b_open) && !ctx.IsDone()) {
    // poll ignores a negative descriptor and reports no events for it, so a direction that has
    // ended drops out without moving the array's indexes. The third entry wakes the endless wait
    // when the context ends; the loop condition then stops the copying.
    pollfd p[3] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors count as well as data: the read below then returns what is left, the
      // end of the stream or the error.
      if (p[i].revents == 0) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::read(from, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        // An end of stream (0) closes one direction and lets the other go on, so a client that has
        // finished sending still gets its answer. A read error ends both.
        if (n < 0) return;
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        // send may take less than it was given, so `off` advances by what was taken: of 1000 bytes
        // with 600 taken, the next turn sends the 400 from offset 600. MSG_NOSIGNAL turns a
        // vanished receiver into an error return in place of SIGPIPE, which would by default end
        // the process.
        ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += w;
      }
    }
  }
}


using backend::app::FlatSettings;

// A missing key and a value of another type both read as false, so the string "true" does not
// switch a setting on.
bool FlatBool(const FlatSettings& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::string FlatString(const FlatSettings& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

// Elements that are not strings are dropped and the rest keep their order; a missing key or a
// value that is no array gives an empty list.
std::vector<std::string> FlatStrings(const FlatSettings& s, const char* key) {
  std::vector<std::string> out;
  auto it = s.find(key);
  if (it == s.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

constexpr const char* kIsolationKey = "containerIsolation";

// The settings getters of the rewriters and approvers: each reads the flat settings afresh.
proxy::guest::SealcellGetter IsolationGetter(std::shared_ptr<backend::Client> client) {
  return [client](const base::Context& ctx) -> base::Result<bool> {
    auto s = client->GetFlatSettings(ctx);
    // Settings that cannot be read are an error and not "off": the caller can tell a backend that
    // failed from an isolation mode that is disabled.
    if (!s.ok()) return s.error();
    return FlatBool(*s, kIsolationKey);
  };
}

// Both values come from one fetch, so they belong to the same state of the settings.
proxy::ApproverSettingsGetter ApproverGetter(std::shared_ptr<backend::Client> client) {
  return [client](const base::Context& ctx) -> base::Result<proxy::ApproverSettings> {
    auto s = client->GetFlatSettings(ctx);
    if (!s.ok()) return s.error();
    return proxy::ApproverSettings{FlatBool(*s, kIsolationKey), FlatBool(*s, "blockNorvakLoad")};
  };
}

sealcell::norvak_socket_cmd_approver::SettingsGetter CmdApproverGetter(std::shared_ptr<backend::Client> client) {
  return [client](const base::Context& ctx) -> base::Result<sealcell::norvak_socket_cmd_approver::Settings> {
    auto s = client->GetFlatSettings(ctx);
    if (!s.ok()) return s.error();
    return sealcell::norvak_socket_cmd_approver::Settings{FlatBool(*s, kIsolationKey),
                                                          FlatString(*s, "sealcellNorvakSocketCmdListType"),
                                                          FlatStrings(*s, "sealcellNorvakSocketCmdList")};
  };
}

// Translates the approver's questions into backend client calls. The settings are fetched anew on
// each call, and a failed fetch is passed on as an error, not replaced by defaults.
class approverBackend : public sealcell::mount_approver::Backend {
 public:
  explicit approverBackend(std::shared_ptr<backend::Client> client) : client_(std::move(client)) {}
  base::Result<sealcell::mount_approver::Settings> GetSettings(const base::Context& ctx) override {
    auto s = client_->GetFlatSettings(ctx);
    if (!s.ok()) return s.error();
    return sealcell::mount_approver::Settings{FlatBool(*s, kIsolationKey), FlatStrings(*s, "sealcellNorvakSocketImgList"),
                                              FlatBool(*s, "sealcellNorvakSocketAllowDerivedImages")};
  }
  base::Result<std::string> GetImageDigestFromRepo(const base::Context& ctx, const std::string& ref) override {
    return client_->GetImageDigestFromRepo(ctx, ref);
  }
  base::Result<std::vector<std::string>> IntegratedDistros(const base::Context&) override {
    return client_->WSL2IntegratedDistros();
  }

 private:
  std::shared_ptr<backend::Client> client_;
};

// A tracked connection as the HTTP server's connection (see CloseAllNetListener).
class trackedFdConn : public netconn::FdConn {
 public:
  trackedFdConn(int fd, netconn::Addr local, netconn::Addr remote, std::shared_ptr<TrackedConn> tracked)
      : FdConn(fd, std::move(local), std::move(remote)), tracked_(std::move(tracked)) {}
  // The duplicate descriptor is closed first, then this object's share of the tracked connection
  // is let go. The share is moved out under the lock but released after it, when `t` leaves scope,
  // so the tracked connection's clean-up does not run with `m_` held; a second Close finds nothing
  // left to release.
  base::Error Close() override {
    auto err = FdConn::Close();
    std::shared_ptr<TrackedConn> t;
    {
      std::lock_guard lock(m_);
      t = std::move(tracked_);
    }
    return err;
  }

 private:
  std::mutex m_;
  std::shared_ptr<TrackedConn> tracked_;
};

// The frame every guest proxy shares: the router serves on the listener until ctx ends.
base::Error Serve(const base::Context& ctx, const std::shared_ptr<CloseAllListener>& l, proxy::Handler router) {
  std::string network = l->Addr().starts_with("/") ? "unix" : "tcp";
  CloseAllNetListener listener(l, network);
  proxy::Server server(std::move(router));
  // Closing the listener alone would leave a request that waits on a silent engine to hold
  // its worker: the server is closed too, which ends its requests. A task of its own, since
  // closing waits for the server's connections.
  auto [watch, stop_watch] = base::WithCancel(ctx);
  base::Task watcher("proxy watcher", [watch = watch, ctx, l, &server] {
    watch.Wait();
    // The wait also ends through stop_watch, when serving finished by itself; then there is
    // nothing for the watcher to close.
    if (!ctx.IsDone()) return;
    l->Close().IgnoreError();
    server.Close();
  });
  base::Error err = server.Serve(ctx, listener);
  stop_watch();
  // The watcher holds a reference to the local `server`, so it has to be finished before this
  // function returns. Cancelling first is what lets the join end when ctx is still live.
  watcher.Join();
  server.Close();
  // Asked before `err`, since the watcher's closing can itself make serving fail: at the end of
  // the context the result is the context's error, whatever Serve returned.
  if (ctx.IsDone()) return ctx.Err();
  if (!err || base::Is(err, proxy::ErrServerClosed)) return {};
  return base::Wrap(err, "starting proxy");
}

}  // namespace

base::Result<std::unique_ptr<proxy::ConnWriteCloser>> norvakDialer::Dial(const base::Context& ctx) {
  std::string address = path_.starts_with("unix://") ? path_ : "unix://" + path_;
  auto c = socket::DialUnixConn(ctx, address);
  if (!c.ok()) return base::Errorf("connecting to %s: %w", path_, c.error());
  return std::move(*c);
}

// Works on a copy and returns it with the stop flag set when a prefix matches; an empty result
// leaves the mount to others. For example "/Users/me/x/../project/" is cleaned to
// "/Users/me/project" and becomes "/host_mnt/Users/me/project".
base::Result<proxy::RewriteMountResult> macHostDirRewriter::RewriteMount(const base::Context&, const proxy::Mount& m) {
  proxy::Mount copy = m;
  if (copy.Type != "bind") return proxy::RewriteMountResult{};
  // Cleaning comes before the prefix test, so the test sees the folder the path really leads to.
  // The size check on the next line keeps a lone "/" from becoming empty.
  std::string source = proxy::CleanPath(copy.Source);
  if (source.size() > 1 && source.back() == '/') source.pop_back();
  for (const char* prefix : {"/Applications", "/Library", "/System", "/Users", "/Volumes", "/cores", "/private"}) {
    if (!source.starts_with(prefix)) continue;
    copy.Source = "/host_mnt" + source;
    return proxy::RewriteMountResult{copy, std::string(proxy::kSourceKindHostFile), true};
  }
  return proxy::RewriteMountResult{};
}

// Members are initialized in the order the class declares them, so `router_` must stay declared
// after `client_` and `approver_`: its initializer reads the members, the parameters having been
// moved from.
MountApprover::MountApprover(std::shared_ptr<backend::Client> client,
                             std::shared_ptr<sealcell::mount_approver::MountApprover> approver)
    : client_(std::move(client)),
      approver_(std::move(approver)),
      router_(proxy::guest::NewSealcellMountApprover(IsolationGetter(client_), approver_)) {}

base::Error MountApprover::Init(const base::Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(m_);
    // Stored before the approver's own Init runs, so a Stop from another thread can already cancel
    // a set-up that is still under way.
    stop_ = cancel;
  }
  return approver_->Init(child);
}

void MountApprover::Stop() {
  base::CancelFunc stop;
  {
    std::lock_guard lock(m_);
    // Copied under the lock and called outside it, so whatever the cancellation sets off does not
    // run with `m_` held.
    stop = stop_;
  }
  if (stop) stop();
}

std::shared_ptr<sealcell::mount_approver::Backend> NewApproverBackend(std::shared_ptr<backend::Client> client) {
  return std::make_shared<approverBackend>(std::move(client));
}

base::Result<std::unique_ptr<netconn::Conn>> CloseAllNetListener::Accept(const base::Context& ctx) {
  while (true) {
    auto c = l_->Accept(ctx);
    if (!c) return c.error();
    // Arrived as holding back began: already ended, nothing to serve.
    if ((*c)->id() == 0) continue;
    return Served(std::move(*c));
  }
}

// An empty optional means that no connection is waiting, which differs from a result holding an
// error. Connections with id 0 are skipped as in Accept, so the caller gets a servable one, an
// error or nothing.
std::optional<base::Result<std::unique_ptr<netconn::Conn>>> CloseAllNetListener::TryAccept() {
  while (true) {
    auto c = l_->TryAccept();
    if (!c) return std::nullopt;
    if (!c->ok()) return base::Result<std::unique_ptr<netconn::Conn>>(c->error());
    if ((**c)->id() == 0) continue;
    return Served(std::move(**c));
  }
}

base::Result<std::unique_ptr<netconn::Conn>> CloseAllNetListener::Served(std::unique_ptr<TrackedConn> c) {
  std::shared_ptr<TrackedConn> tracked = std::move(c);
  // The HTTP side closes its own descriptor number, so the tracked connection's number is never
  // closed twice. Both numbers refer to one socket. If duplicating fails, the local share of the
  // tracked connection goes with the return.
  int fd = ::fcntl(tracked->conn().Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  netconn::Addr remote{network_, tracked->conn().RemoteAddr().String()};
  return std::unique_ptr<netconn::Conn>(
      std::make_unique<trackedFdConn>(fd, netconn::Addr{network_, l_->Addr()}, std::move(remote), std::move(tracked)));
}

// With a null `approver` the config's mount approver stays unset. The build and load approvers and
// the runtime rewriter are installed regardless and ask for the isolation setting themselves.
base::Error RunGuestProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l,
                          std::shared_ptr<proxy::lock::Handler> lock, std::shared_ptr<backend::Client> client,
                          std::shared_ptr<MountApprover> approver, const std::string& raw_socket) {
  proxy::guest::RouterConfig cfg;
  cfg.Dialer = std::make_shared<norvakDialer>(raw_socket);
  cfg.BuildApprover = proxy::NewBuildApprover(ApproverGetter(client));
  cfg.ImageLoadApprover = proxy::NewImageLoadApprover(ApproverGetter(client));
  if (approver) cfg.MountApprover = approver->RouterApprover();
  cfg.RuntimeRewriter = std::make_shared<proxy::guest::runtimeRewriter>(IsolationGetter(client));
  cfg.RouteLocker = std::move(lock);
  cfg.SecretRewriter = proxy::guest::NewSecretRewriter();
  cfg.MountRewriters = {proxy::NewVMLinkGuard()};
  // The host's proxy keeps its connections to this one, which then takes one of the engine's
  // for each of their requests: a new one costs the engine's accept on every call.
  cfg.IdleEngineConnections = 4;
  return Serve(ctx, l, proxy::guest::NewRouterGuest(std::move(cfg)));
}

base::Error RunGuestContainerNorvakSocketProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l,
                                               const std::string& upstream, std::shared_ptr<proxy::lock::Handler> lock,
                                               std::shared_ptr<backend::Client> client) {
  auto sealcellApprover =
      std::make_shared<sealcell::norvak_socket_cmd_approver::NorvakSocketCmdApprover>(CmdApproverGetter(client));
  auto approver = std::make_shared<proxy::guest::NorvakSocketCmdApprover>(IsolationGetter(client), sealcellApprover);
  // Runs before Serve, so no request can reach an approver that is not set up.
  if (auto err = approver->Init()) return err;
  proxy::guest::RouterConfig cfg;
  cfg.Dialer = std::make_shared<norvakDialer>(upstream);
  cfg.NorvakSocketCmdApprover = approver;
  cfg.RouteLocker = std::move(lock);
  return Serve(ctx, l, proxy::guest::NewRouterGuestContainerNorvakSocket(std::move(cfg)));
}

base::Error RunGuestCriNorvakdSocketProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l,
                                          std::shared_ptr<proxy::lock::Handler> lock, const std::string& raw_socket) {
  proxy::guest::RouterConfig cfg;
  cfg.Dialer = std::make_shared<norvakDialer>(raw_socket);
  cfg.MountRewriters = {std::make_shared<macHostDirRewriter>()};
  cfg.RuntimeRewriter = std::make_shared<proxy::guest::criNorvakdRuntimeRewriter>();
  cfg.RouteLocker = std::move(lock);
  return Serve(ctx, l, proxy::guest::NewRouterGuestCriNorvakdSocket(std::move(cfg)));
}

base::Error RunRelay(const base::Context& ctx, std::shared_ptr<CloseAllListener> l, const std::string& upstream) {
  auto [watch, stop_watch] = base::WithCancel(ctx);
  base::Task closer("proxy closer", [watch = watch, ctx, l] {
    watch.Wait();
    // Closing the listener ends an accept that is still waiting. When stop_watch did the waking,
    // the loop is already over and the function closes the listener itself.
    if (ctx.IsDone()) l->Close().IgnoreError();
  });
  std::mutex m;
  std::list<base::Task> conns;
  base::Error err;
  while (true) {
    auto c = l->Accept(ctx);
    if (!c) {
      // An accept that fails because ctx ended or the listener was closed is an orderly end and
      // leaves `err` empty; other failures are reported.
      if (!ctx.IsDone() && !base::Is(c.error(), base::ErrClosed)) err = base::Wrap(c.error(), "starting proxy");
      break;
    }
    if ((*c)->id() == 0) continue;  // arrived as the listener began to hold connections back
    std::shared_ptr<TrackedConn> conn = std::move(*c);
    std::lock_guard lock(m);
    // Finished tasks are dropped at each new connection, so the list does not grow with the total
    // number of connections over a long run.
    std::erase_if(conns, [](const base::Task& t) { return t.Finished(); });
    // The task holds its own share of the connection and copies of ctx and the path, so nothing it
    // uses depends on this turn of the loop. A failed dial ends this one connection with a warning
    // while accepting goes on.
    conns.emplace_back("proxy connection", [ctx, conn, upstream] {
      auto up = platform::DialUnix(ctx, upstream);
      if (!up) {
        Log().Warnf("connecting to %s: %v", upstream, up.error());
        return;
      }
      Relay(ctx, *conn, **up);
    });
  }
  stop_watch();
  closer.Join();
  l->Close().IgnoreError();
  {
    std::lock_guard lock(m);
    conns.clear();
  }
  if (ctx.IsDone()) return ctx.Err();
  return err;
}

// The kernel reports the peer's credentials, so the client cannot state them itself. The file is
// looked at again for each peer, so a changed group or mode counts from the next connection on.
// With mode 0660 and group 1000 a peer of gid 1000 is admitted; with 0600 it is not, nor when stat
// fails.
netconn::PeerCheck UnixPeerCheck(const std::string& path) {
  return [path](int fd) -> base::Error {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Errno(errno);
    if (cred.uid == 0 || cred.uid == ::getuid()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXG) && cred.gid == st.st_gid) return {};
    return base::Errorf("peer uid %d gid %d may not use %s", cred.uid, cred.gid, path);
  };
}

netconn::PeerCheck SameSubnetCheck(const std::string& ip, int prefix_len, std::vector<std::string> also) {
  in_addr own{};
  ::inet_pton(AF_INET, ip.c_str(), &own);
  // The mask is built in host order and turned to network order to match s_addr: 24 gives
  // 0xffffff00, or 255.255.255.0. Zero is handled apart because shifting a 32-bit value by 32 is
  // undefined; its mask of 0 matches any IPv4 address. Lengths above 32 count as 32, an exact
  // match.
  uint32_t mask = prefix_len <= 0 ? 0 : htonl(~uint32_t{0} << (32 - std::min(prefix_len, 32)));
  std::vector<uint32_t> named;
  for (const auto& a : also) {
    in_addr n{};
    // Entries that are no IPv4 address are left out and so admit nobody.
    if (::inet_pton(AF_INET, a.c_str(), &n) == 1) named.push_back(n.s_addr);
  }
  return [own, mask, named](int fd) -> base::Error {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Errno(errno);
    // This comes before the cast to sockaddr_in, which holds for AF_INET alone. A peer on an IPv6
    // socket is refused even if its address maps an IPv4 one.
    if (ss.ss_family != AF_INET) return base::Error::New("peer is not on the gateway's network");
    auto peer = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr;
    const bool isNamed = std::find(named.begin(), named.end(), peer.s_addr) != named.end();
    if (!isNamed && (peer.s_addr & mask) != (own.s_addr & mask)) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &peer, buf, sizeof(buf));
      return base::Errorf("peer %s is not on the gateway's network", buf);
    }
    return {};
  };
}

// The checks come before the listener object is made, so a descriptor refused here is left open,
// still in the caller's hands.
base::Result<std::unique_ptr<netconn::SocketListener>> ListenerFromFd(int fd, const std::string& path,
                                                                 netconn::PeerCheck check) {
  int type = 0, listening = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return base::Errno(errno);
  // getsockopt overwrites `len` with the size it stored, so it is set again for the second call.
  len = sizeof(listening);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return base::Errno(errno);
  if (type != SOCK_STREAM || !listening) return base::Errorf("descriptor %d is no listening stream socket", fd);
  return std::make_unique<netconn::SocketListener>(fd, path, std::move(check), "");
}

}  // namespace norvak::osmason::init::lifecycle
