#include "forgewatch/server/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/panic.h"
#include "base/stack.h"
#include "base/time.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/ipc/http_server.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"
#include "platform/atomicwriter.h"
#include "platform/conn.h"
#include "platform/pipe.h"

namespace norvak::forgewatch::server {

namespace {

using logger::Log;

// Guards the writing of ".lastaccess" for the whole process.
std::shared_mutex& lastAccessMu() {
  static std::shared_mutex mu;
  return mu;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Server::Server(Options opts, bool trustedPeers, Notifier notify)
    : opts_(std::move(opts)), trustedPeers_(trustedPeers), notify_(std::move(notify)) {
  if (auto err = initManagers()) {
    if (notify_) notify_(err);
    Log().Errorf("%v", err);
  }
}

std::shared_ptr<api::BuilderManager> Server::builderManager() {
  std::lock_guard lock(managersMu_);
  return builderManager_;
}
std::shared_ptr<api::BuildManager> Server::buildManager() {
  std::lock_guard lock(managersMu_);
  return buildManager_;
}
std::shared_ptr<api::BuildStore> Server::buildStore() {
  std::lock_guard lock(managersMu_);
  return buildStore_;
}

base::Error Server::initManagers() {
  std::lock_guard lock(initManagersMu_);
  if (opts_.factories.engineProbe) opts_.factories.engineProbe();
  if (!builderManager()) {
    auto m = opts_.factories.builderManager();
    if (!m.ok()) return m.error().Wrap("failed to start builder manager");
    std::lock_guard l(managersMu_);
    builderManager_ = *m;
    Log().Info("builder manager started");
  }
  if (!buildStore()) {
    auto s = opts_.factories.buildStore();
    if (!s.ok()) return s.error().Wrap("failed to start build store");
    std::lock_guard l(managersMu_);
    buildStore_ = *s;
    Log().Info("build store started");
  }
  if (!buildManager()) {
    auto m = opts_.factories.buildManager(builderManager(), buildStore());
    if (!m.ok()) return m.error().Wrap("failed to start build manager");
    std::lock_guard l(managersMu_);
    buildManager_ = *m;
    Log().Info("build manager started");
  }
  return {};
}

void Server::errorHandler(const base::Error& err, ipc::HTTPContext& c) {
  if (c.Committed()) return;
  // A status error itself (not one merely wrapped) keeps its code and message, its inner
  // status error preferred; anything else gets the reason phrase of its mapped code.
  std::optional<errdefs::HTTPError> he;
  if (auto* h = dynamic_cast<const errdefs::HTTPError*>(err.get())) {
    he = *h;
    if (auto* inner = dynamic_cast<const errdefs::HTTPError*>(h->Internal().get())) he = *inner;
  } else if (auto* f = dynamic_cast<const ipc::FrameworkError*>(err.get())) {
    he = errdefs::HTTPError(f->code, f->message);
  } else {
    const int code = errdefs::HTTPStatus(err);
    he = errdefs::HTTPError(code, httpclient::StatusText(code));
  }
  std::string body;
  if (he->TextMessage()) {
    const std::map<std::string, std::string> obj = {{"message", he->MessageText()}, {"error", err.Message()}};
    body = *base::json::Marshal(obj);
  } else {
    body = he->MessageJSON();
  }
  base::Error werr = c.Method() == "HEAD" ? c.NoContent(he->Code()) : c.JSON(he->Code(), body);
  if (werr) {
    if (notify_) notify_(werr);
    logger::FrameworkLog().Errorf("%v", werr);
  }
}

base::Error Server::writeLastAccess() {
  std::unique_lock lock(lastAccessMu());
  // The stamp has whole seconds: a second listing within the same second would write the same
  // bytes, at the cost of a new file and its flushes on every request (up to 0.1 s on a busy
  // disk). A failed write is not remembered, so the next listing tries again.
  std::string stamp = base::FormatRFC3339(base::Now());
  if (stamp == lastAccessWritten_) return {};
  if (auto err = platform::atomicwriter::WriteFile(opts_.folder + "/.lastaccess", stamp, 0600)) return err;
  lastAccessWritten_ = std::move(stamp);
  return {};
}

void Server::Register(ipc::HTTPServer& s) {
  RegisterMiddleware(s, true);
  RegisterRoutes(*this, s);
}

void Server::RegisterMiddleware(ipc::HTTPServer& s, bool managers) {
  // Recover, then the request log (which answers errors before writing its line), then the
  // managers: the order a request passes them.
  s.Use([this](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [this, next](ipc::HTTPContext& c) -> base::Error {
      base::Error result;
      if (auto p = base::Recover([&] { result = next(c); })) {
        logger::FrameworkLog().Errorf("[PANIC RECOVER] %v %s\n", p->error(), base::AllStacksText(4096));
        errorHandler(p->error(), c);
        return {};
      }
      return result;
    };
  });
  s.Use([this](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [this, next](ipc::HTTPContext& c) -> base::Error {
      const auto start = std::chrono::steady_clock::now();
      base::Error err = next(c);
      if (err) errorHandler(err, c);
      const auto elapsed = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
      std::string length = c.RequestHeader().Get("Content-Length");
      if (length.empty()) length = "0";
      Log().Infof("%s %s %3d %s %d %v %s", c.Method(), c.RequestURI(), c.ResponseStatus(), length,
                  static_cast<int64_t>(c.ResponseSize()), base::FormatDuration(elapsed),
                  c.RequestHeader().Get("User-Agent"));
      return {};
    };
  });
  if (!managers) return;
  s.Use([this](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [this, next](ipc::HTTPContext& c) -> base::Error {
      if (auto err = initManagers()) return err;
      return next(c);
    };
  });
}

base::Error StartServer(const base::Context& ctx, const std::string& addr, Options opts, Notifier notify) {
  // 1. The folder's lock, shared: another forgewatch may serve beside, a reset may not.
  const std::string lockPath = opts.folder + "/.lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::PathErrno("open", lockPath, errno).Wrap("could not acquire read lock");
  if (::flock(lockFd, LOCK_SH | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lockFd);
    if (e == EWOULDBLOCK) return base::Error::New("could not acquire read lock");
    return base::Errno(e).Wrap("could not acquire read lock");
  }
  auto releaseLock = [lockFd] {
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
  };

  // 2. TCP only at a loopback address: every route answers whoever reaches it, unchecked.
  std::string host, port;
  std::unique_ptr<netconn::SocketListener> listener;
  const bool tcp = splitHostPort(addr, host, port);
  if (tcp) {
    if (!isLoopbackHost(host)) {
      releaseLock();
      return base::Error::New("refusing to listen on " + addr + ": only a loopback address may be served over TCP");
    }
    auto l = platform::ListenTCP(addr);
    if (!l.ok()) {
      releaseLock();
      return l.error();
    }
    listener = std::move(*l);
  } else {
    auto l = platform::ListenPipe(addr);
    if (!l.ok()) {
      releaseLock();
      return l.error();
    }
    listener = std::move(*l);
  }

  const bool profiling = opts.profiling;
  Server srv(std::move(opts), !tcp, std::move(notify));
  ipc::HTTPServer http(ctx, "forgewatch");
  srv.Register(http);
  std::thread profiler;
  if (profiling) profiler = std::thread([&] { serveProfiling(ctx, srv); });

  // 4. The stop task; it also ends when the server stopped on its own.
  auto [stopCtx, stopNow] = base::WithCancel(ctx);
  std::thread stopper([&, stopCtx = stopCtx] {
    stopCtx.Wait();
    if (!ctx.IsDone()) return;
    Log().Infof("stopping server (%s)", addr);
    Log().Info("shutting down server");
    auto [sctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    http.Shutdown(sctx).IgnoreError();  // streams that did not end in time are cut, as a close would
    cancel();
  });
  Log().Infof("starting server (%s)", addr);
  base::Error err = http.Serve(*listener);
  stopNow();
  stopper.join();
  if (profiler.joinable()) profiler.join();
  listener->Close().IgnoreError();  // closing removes the pipe's socket; a second close has nothing to say
  releaseLock();
  if (base::Is(err, ipc::ErrServerClosed)) return {};
  return err;
}

}  // namespace norvak::forgewatch::server
