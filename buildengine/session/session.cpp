// The session is served by an in-process gRPC server that reads one end of a socket pair; the
// connection the dialer gave is pumped to the other end, since the server takes only a
// descriptor.
#include "buildengine/session/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "buildengine/session/health.grpc.pb.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "buildengine/util/tracing/tracing.h"
#include "common/pkg/telemetry/otel.h"

namespace norvak::buildengine::session {

// Serving as a whole from the start: the empty service name is the server's own status.
class Session::healthService final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* res) override {
    if (!req->service().empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    res->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* w) override {
    grpc::health::v1::HealthCheckResponse res;
    res.set_status(req->service().empty() ? grpc::health::v1::HealthCheckResponse::SERVING
                                          : grpc::health::v1::HealthCheckResponse::SERVICE_UNKNOWN);
    if (!w->Write(res)) return grpc::Status::OK;
    // The status never changes while the session lives.
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return grpc::Status::OK;
  }
};

class Session::registrar final : public Server {
 public:
  explicit registrar(Session& s) : s_(s) {}
  void RegisterService(grpc::Service* service, const google::protobuf::ServiceDescriptor* desc) override {
    s_.services_.push_back(service);
    for (int i = 0; i < desc->method_count(); ++i) {
      s_.methods_.push_back("/" + desc->full_name() + "/" + desc->method(i)->name());
    }
  }

 private:
  Session& s_;
};

std::shared_ptr<Session> NewSession(const base::Context&, std::string sharedKey) {
  std::shared_ptr<Session> s(new Session());
  s->id_ = util::engineutil::NewID();
  s->sharedKey_ = std::move(sharedKey);
  s->health_ = std::make_unique<Session::healthService>();
  Session::registrar r(*s);
  r.RegisterService(s->health_.get(),
                    grpc::health::v1::HealthCheckRequest::descriptor()->file()->FindServiceByName("Health"));
  return s;
}

Session::~Session() { Close().IgnoreError(); }  // always succeeds

void Session::Allow(const std::shared_ptr<Attachable>& a) {
  std::lock_guard lock(mu_);
  attachables_.push_back(a);
  registrar r(*this);
  a->Register(r);
}

std::map<std::string, std::vector<std::string>> Session::headers() const {
  return {{kHeaderSessionID, {id_}}, {kHeaderSessionSharedKey, {sharedKey_}}, {kHeaderSessionMethod, methods_}};
}

namespace {

// Copies the connection into fd and fd into the connection until the connection's reading
// side ends, which ends the session.
void pump(netconn::Conn& conn, int fd) {
  std::thread out([&conn, fd] {
    char buf[32 << 10];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!conn.Write(buf, static_cast<size_t>(n)).ok()) break;
    }
    conn.CloseWrite().IgnoreError();  // the connection may be closed already; nothing is lost
  });
  char buf[32 << 10];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    size_t off = 0;
    bool failed = false;
    while (off < *n) {
      // A server end closed meanwhile is an error here, not a signal that ends the process.
      ssize_t w = ::send(fd, buf + off, *n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (failed) break;
  }
  // The engine hung up (or the connection was closed): the server's side ends too.
  ::shutdown(fd, SHUT_RDWR);
  out.join();
}

}  // namespace

base::Error Session::Run(const base::Context& ctx, const Dialer& dialer) {
  std::unique_lock lock(mu_);
  if (closeCalled_) return {};
  auto [runCtx, cancel] = base::WithCancelCause(ctx);
  auto [doneCtx, markDone] = base::WithCancel(base::Context::Background());
  cancelCtx_ = cancel;
  done_ = doneCtx;
  running_ = true;
  struct finish {
    base::CancelFunc markDone;
    base::CancelCauseFunc cancel;
    ~finish() {
      markDone();
      cancel(base::ErrCanceled);
    }
  } fin{markDone, cancel};

  grpc::ServerBuilder b;
  b.SetMaxReceiveMessageSize(-1);
  for (auto* s : services_) b.RegisterService(s);
  // The engine's calls into the session continue the trace the session was run in.
  if (telemetry::SpanContextFromContext(ctx).IsValid()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> tracing;
    tracing.push_back(util::tracing::ServerStatsHandler({telemetry::TracerProviderOf(telemetry::SpanFromContext(ctx))}));
    b.experimental().SetInterceptorCreators(std::move(tracing));
  }
  grpcServer_ = b.BuildAndStart();
  if (!grpcServer_) return base::Error::New("failed to start the session's server");

  auto conn = dialer(runCtx, "h2c", headers());
  if (!conn.ok()) return base::Wrap(conn.error(), "failed to dial gRPC");
  conn_ = std::shared_ptr<netconn::Conn>(std::move(*conn));
  auto c = conn_;
  grpc::Server* server = grpcServer_.get();
  lock.unlock();

  auto watch = base::AfterFunc(runCtx, [c] { c->Close().IgnoreError(); });  // Close ends the pump
  util::engineutil::G(ctx).Debug("serving grpc connection");
  // A connection that is a socket of its own is given to the server as it is: no pump stands
  // between the server and the engine, so no message waits for another thread to pass it on.
  auto* fc = dynamic_cast<netconn::FdConn*>(c.get());
  int type = 0;
  socklen_t typeLen = sizeof type;
  // The server's transport speaks to stream sockets only; any other descriptor is pumped.
  if (fc && ::getsockopt(fc->Fd(), SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM) {
    int fd = ::fcntl(fc->Fd(), F_DUPFD_CLOEXEC, 0);
    int mine = fd < 0 ? -1 : ::fcntl(fc->Fd(), F_DUPFD_CLOEXEC, 0);
    if (mine >= 0) {
      // The transport reads only what is there: the socket must not block.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      grpc::AddInsecureChannelFromFd(server, fd);  // the server owns fd from here on
      // Served until the engine hangs up or the session ends; nothing is read here.
      pollfd fds[2] = {{mine, POLLRDHUP, 0}, {runCtx.DoneFd(), POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      watch.Stop();
      ::shutdown(mine, SHUT_RDWR);  // the server's side ends too
      ::close(mine);
      return {};
    }
    if (fd >= 0) ::close(fd);
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    watch.Stop();
    c->Close().IgnoreError();  // the session cannot be served; the engine sees it end
    return base::Error::New(std::string("session socket pair: ") + std::strerror(errno));
  }
  // The server owns sv[0] from here on; its transport reads only what is there, so the end
  // must not block.
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(server, sv[0]);
  pump(*c, sv[1]);
  ::close(sv[1]);
  watch.Stop();
  return {};
}

base::Error Session::Close() {
  std::lock_guard lock(mu_);
  if (running_) {
    if (conn_) conn_->Close().IgnoreError();  // Run's pump ends on it
    if (cancelCtx_) cancelCtx_(base::ErrCanceled);
    done_.Wait();
    if (grpcServer_) {
      grpcServer_->Shutdown(std::chrono::system_clock::now());
      grpcServer_->Wait();
      grpcServer_.reset();
    }
  }
  closeCalled_ = true;
  return {};
}

std::map<std::string, std::vector<std::string>> lowerHeaders(const std::map<std::string, std::vector<std::string>>& h) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : h) {
    std::string lk = k;
    for (auto& ch : lk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out[lk] = v;
  }
  return out;
}

}  // namespace norvak::buildengine::session
