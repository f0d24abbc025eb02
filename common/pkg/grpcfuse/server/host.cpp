#include "common/pkg/grpcfuse/server/host.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/server/server.h"
#include "common/pkg/logger/logger.h"

namespace norvak::grpcfuse::server {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("grpcfuse.server");
  return log;
}

constexpr size_t kTokenBytes = 32;
constexpr base::Duration kPreambleTimeout = std::chrono::seconds(10);

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

base::Error ReadFull(netconn::Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) return base::ErrUnexpectedEOF;
    got += *r;
  }
  return {};
}

// gRPC speaks only over a stream socket; any other descriptor is copied into one.
bool StreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// Copies one direction until either side ends, then ends both.
void Pump(netconn::Conn& from_conn, int to_fd) {
  std::vector<char> buf(256 << 10);
  while (true) {
    auto n = from_conn.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    size_t done = 0;
    while (done < *n) {
      // The server's end may have closed: that ends the copy, never the process.
      ssize_t w = ::send(to_fd, buf.data() + done, *n - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  ::shutdown(to_fd, SHUT_WR);
}

void PumpBack(int from_fd, netconn::Conn& to_conn) {
  std::vector<char> buf(256 << 10);
  while (true) {
    ssize_t n = ::read(from_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (auto w = to_conn.Write(buf.data(), static_cast<size_t>(n)); !w.ok()) break;
  }
  to_conn.CloseWrite().IgnoreError();  // the peer learns of the end by its own read
}

}  // namespace

PeerAdmit AdmitPeer(uid_t uid, pid_t pid) {
  return [uid, pid](const struct ucred& cred) -> base::Error {
    if (cred.uid != uid || (pid != 0 && cred.pid != pid))
      return base::Error::New(base::Sprintf("peer uid %d pid %d is not the virtual machine's init", cred.uid, cred.pid));
    return {};
  };
}

std::string NewBootToken() {
  unsigned char raw[kTokenBytes];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) base::ThrowPanic("getrandom failed");
    got += static_cast<size_t>(n);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string TokenPreamble(const std::string& token) { return token + "\n"; }

base::Result<std::unique_ptr<Host>> Host::New(std::vector<grpc::Service*> services, std::shared_ptr<Server> fs,
                                              std::string token) {
  TuneTransport();
  std::unique_ptr<Host> h(new Host());
  h->token_ = std::move(token);
  h->fs_ = std::move(fs);
  h->services_ = std::move(services);
  // The file server is served in its wire form.
  if (h->fs_)
    std::replace(h->services_.begin(), h->services_.end(), static_cast<grpc::Service*>(h->fs_.get()),
                 &h->fs_->Wire());
  Host* self = h.get();
  if (h->fs_) h->fs_->SetConnectionOf([self](const grpc::ServerContext* ctx) { return self->ConnectionOf(ctx->peer()); });
  return h;
}

Host::~Host() { Stop(); }

void Host::Stop() {
  if (stopping_.exchange(true)) return;
  unixAccepts_.clear();
  {
    std::list<base::LoopRegistration> accepts;
    {
      std::lock_guard lock(acceptM_);
      accepts.swap(streamAccepts_);
    }
    accepts.clear();  // outside acceptM_: waits for a callback that may be taking it
  }
  for (auto& l : unixListeners_) l->Close().IgnoreError();
  for (auto& l : streamListeners_) l->Close().IgnoreError();
  {
    std::lock_guard lock(m_);
    for (auto& s : streams_) s->Close().IgnoreError();  // ends their copying
  }
  {
    std::lock_guard lock(serverM_);
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
  }
  tasks_.Stop();
  if (fs_) fs_->SetConnectionOf(nullptr);
  std::map<uint64_t, Conn> conns;
  {
    std::unique_lock lock(m_);
    conns.swap(conns_);
    byPeer_.clear();
    released_.wait(lock, [this] { return releasing_ == 0; });
  }
  // Outside the lock: a hang-up under way takes it, and its watch waits for it.
  for (auto& [id, c] : conns) {
    c.hangup.Reset();
    ::close(c.watch_fd);
    if (fs_) fs_->ReleaseConnection(id);
  }
}

size_t Host::Connections() const {
  std::lock_guard lock(m_);
  return conns_.size();
}

uint64_t Host::ConnectionOf(const std::string& peer) const {
  std::lock_guard lock(m_);
  auto it = byPeer_.find(peer);
  return it == byPeer_.end() ? 0 : it->second;
}

// The server starts with the first connection: gRPC's own threads (a pool the size of the
// machine) are not kept while no virtual machine has connected.
base::Result<grpc::Server*> Host::started() {
  std::lock_guard lock(serverM_);
  if (stopping_) return base::Error::New("the file-sharing server is stopping");
  if (!server_) {
    grpc::ServerBuilder builder;
    for (auto* s : services_) builder.RegisterService(s);
    for (const auto& [name, value] : TransportSettings()) builder.AddChannelArgument(name, value);
    server_ = builder.BuildAndStart();
    if (!server_) return base::Error::New("starting the file-sharing gRPC server");
  }
  return server_.get();
}

base::Error Host::AddFd(int fd) {
  auto server = started();
  if (!server.ok()) {
    ::close(fd);
    return server.error();
  }
  int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) {
    ::close(fd);
    return base::Errno(errno);
  }
  {
    std::lock_guard lock(m_);
    const uint64_t id = nextId_++;
    // gRPC names a connection made from a descriptor after the descriptor.
    std::string peer = "fd:" + std::to_string(fd);
    Conn& c = conns_[id] = Conn{id, watch, peer, {}};
    byPeer_[peer] = id;
    c.hangup = base::EventLoop::Process().WatchFdOnce("grpcfuse-connections", watch, base::kLoopHangup,
                                                      [this, id](uint32_t) { Hangup(id); });
  }
  // gRPC's event loop expects a descriptor that never blocks.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A read's answer of a MiB goes out in one write: with the default send buffer it went in
  // five rounds of filling the socket and waiting for the VM to drain it, which took a third
  // of the call. The system's maximum caps it; a smaller buffer only costs speed.
  SetSendBuffer(fd);
  grpc::AddInsecureChannelFromFd(*server, fd);
  return {};
}

void Host::Hangup(uint64_t id) {
  {
    std::lock_guard lock(m_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;  // Stop has it
    // Dropped from its own callback: the watch is gone at once, and the descriptor may close.
    it->second.hangup.Reset();
    ::close(it->second.watch_fd);
    if (auto p = byPeer_.find(it->second.peer); p != byPeer_.end() && p->second == id) byPeer_.erase(p);
    conns_.erase(it);
    ++releasing_;
  }
  if (fs_) fs_->ReleaseConnection(id);
  std::lock_guard lock(m_);
  if (--releasing_ == 0) released_.notify_all();
}

base::Result<std::shared_ptr<::norvak::netconn::SocketListener>> ListenUnixAdmitting(const std::string& path,
                                                                                PeerAdmit admit) {
  auto l = ::norvak::platform::ListenUnix(path, 0666, [admit](int fd) -> base::Error {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Errno(errno);
    return admit(cred);
  });
  if (!l.ok()) return l.error();
  (*l)->OnRefused([](const base::Error& err) { Log().Warnf("refused a file-sharing connection: %v", err); });
  return std::shared_ptr<::norvak::netconn::SocketListener>(std::move(*l));
}

base::Error Host::ListenUnix(const std::string& path, PeerAdmit admit) {
  auto l = ListenUnixAdmitting(path, std::move(admit));
  if (!l.ok()) return l.error();
  ServeUnix(std::move(*l));
  return {};
}

void Host::ServeUnix(std::shared_ptr<::norvak::netconn::SocketListener> listener) {
  ::norvak::netconn::SocketListener* raw = listener.get();
  unixListeners_.push_back(std::move(listener));
  unixAccepts_.push_back(base::EventLoop::Process().WatchFd(
      "grpcfuse-accept", raw->Fd(), base::kLoopReadable, [this, raw](uint32_t) {
        while (auto c = raw->TryAcceptSocket()) {
          if (!c->ok()) {
            if (!stopping_ && !base::Is(c->error(), base::ErrClosed))
              Log().Warnf("accepting a file-sharing connection: %v", c->error());
            return;
          }
          if (base::Error err = AddFd((**c)->Release())) Log().Warnf("serving a file-sharing connection: %v", err);
        }
      }));
}

void Host::ServeListener(std::shared_ptr<netconn::Listener> listener, Admission admission) {
  streamListeners_.push_back(listener);
  // A listener the event loop can watch needs no thread waiting in its Accept.
  if (auto* ready = dynamic_cast<netconn::ReadyListener*>(listener.get())) {
    std::lock_guard lock(acceptM_);
    base::LoopRegistration* watch = &streamAccepts_.emplace_back();
    *watch = base::EventLoop::Process().WatchFdOnce(
        "grpcfuse-accept-stream", ready->ReadyFd(), base::kLoopReadable, [this, ready, admission, watch](uint32_t) {
          while (auto c = ready->TryAccept()) {
            if (!c->ok()) return;  // closed: accepting ends
            ServeStream(std::move(**c), admission);
          }
          std::lock_guard l(acceptM_);
          if (!stopping_) (void)watch->Rearm();
        });
    return;
  }
  tasks_.Go("grpcfuse-accept-stream", [this, listener, admission](const base::Context& ctx) {
    while (!ctx.IsDone()) {
      auto c = listener->Accept(ctx);
      if (!c.ok()) return;
      ServeStream(std::move(*c), admission);
    }
  });
}

void Host::ServeStream(std::unique_ptr<netconn::Conn> conn, Admission admission) {
  std::shared_ptr<netconn::Conn> c(std::move(conn));
  {
    std::lock_guard lock(m_);
    if (stopping_) {
      c->Close().IgnoreError();
      return;
    }
    streams_.insert(c);
  }
  tasks_.Go("grpcfuse-stream", [this, c, admission](const base::Context&) {
    struct Forget {
      Host* h;
      std::shared_ptr<netconn::Conn> c;
      ~Forget() {
        std::lock_guard lock(h->m_);
        h->streams_.erase(c);
      }
    } forget{this, c};
    if (admission == Admission::Token) {
      const std::string want = TokenPreamble(token_);
      std::string got(want.size(), '\0');
      c->SetReadDeadline(base::Now() + kPreambleTimeout).IgnoreError();
      base::Error err =
          token_.empty() ? base::Error::New("no token was made for this boot") : ReadFull(*c, got.data(), got.size());
      if (!err && !SameSecret(got, want)) err = base::Error::New("wrong token");
      if (err) {
        Log().Warnf("refused a file-sharing connection: %v", err);
        c->Close().IgnoreError();
        return;
      }
      c->SetReadDeadline(base::Time()).IgnoreError();
    }
    // A socket is served as it is: copying it into a pair of our own would put two more
    // threads and a copy of every byte between the VM and each call.
    if (auto* socket = dynamic_cast<netconn::FdConn*>(c.get()); socket && StreamSocket(socket->Fd())) {
      int fd;
      {
        std::lock_guard lock(m_);
        streams_.erase(c);  // Stop no longer closes it: the gRPC server has it then
        fd = socket->Release();
      }
      if (fd < 0) return;  // closed by Stop
      if (base::Error err = AddFd(fd)) Log().Warnf("serving a file-sharing connection: %v", err);
      return;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      c->Close().IgnoreError();
      return;
    }
    if (AddFd(sv[0])) {
      ::close(sv[1]);
      c->Close().IgnoreError();
      return;
    }
    base::Task back("grpcfuse-stream-back", [&] { PumpBack(sv[1], *c); });
    Pump(*c, sv[1]);
    back.Join();
    ::close(sv[1]);
    c->Close().IgnoreError();
  });
}

}  // namespace norvak::grpcfuse::server
