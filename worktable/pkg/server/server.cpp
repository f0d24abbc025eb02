/*
 * Builds the store, event broker, job runner and manager, puts an HTTP server and its middleware
 * chain in front of them, and serves until stopped. StartServer drives it: New builds the objects,
 * the pipe is opened, a second thread waits for the context to end and calls Stop, and the calling
 * thread blocks in Start. Start and Stop share the HTTP server, a cancel function and a stopped
 * flag under one mutex, so a stop that comes before the start still counts. An error from a
 * handler travels back out through the chain, where the log step turns it into an answer.
 */
#include "worktable/pkg/server/server.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/panic.h"
#include "base/time.h"
#include "base/stack.h"
#include "base/strings.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/analytics/middleware.h"
#include "worktable/pkg/asyncjobs/asyncjobs.h"
#include "worktable/pkg/events/events.h"
#include "worktable/pkg/server/server_internal.h"
#include "worktable/pkg/socket/socket.h"
#include "worktable/pkg/store/store.h"
#include "worktable/pkg/storeevents/storeevents.h"

namespace norvak::worktable::server {

logger::ComponentLogger& serverLog() {
  static logger::ComponentLogger l = logger::Component("server");
  return l;
}

namespace {

// The request chain's outermost step: a request below the prefix that no route serves is the
// group's catch-all, which answers 404 whatever its method.
ipc::FrameworkMiddleware catchAll() {
  return [](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [next](ipc::HTTPContext& c) -> base::Error {
      const std::string& path = c.Path();
      if (c.RoutePath().empty() && (path == kPrefix || path.starts_with(std::string(kPrefix) + "/"))) {
        c.SetRoutePath(std::string(kPrefix) + "/*");
      }
      return next(c);
    };
  };
}

// The innermost step: the catch-all's answer, without the framework's 405.
ipc::FrameworkMiddleware catchAllAnswer() {
  return [](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [next](ipc::HTTPContext& c) -> base::Error {
      if (c.RoutePath() == std::string(kPrefix) + "/*") return HTTPError(404, "Not Found");
      return next(c);
    };
  };
}

// The framework's answer to an error that reached it unanswered.
void answerError(ipc::HTTPContext& c, const base::Error& err) {
  // Once the status has gone out, a second answer could only corrupt the response.
  if (c.Committed()) return;
  int code = 500;
  std::string message = "Internal Server Error";
  // An error of another kind keeps the generic 500, so its text reaches the log but not the
  // client.
  if (const auto* fe = base::As<ipc::FrameworkError>(err)) {
    code = fe->code;
    message = fe->message;
  }
  // An answer to HEAD must not carry a body, so only the status is sent.
  if (c.Method() == "HEAD") {
    c.NoContent(code).IgnoreError();  // the answer is the report
    return;
  }
  c.JSON(code, MessageJSON("message", message)).IgnoreError();  // the answer is the report
}

class server : public Server {
 public:
  // Each object takes references or raw pointers to those made before it, so the order of these
  // steps is fixed. The first failure ends the build and is returned.
  base::Error build(const std::string& storeDir, std::vector<ServerOpt> opts) {
    auto s = store::NewStore({store::WithStorePath(storeDir)});
    if (!s) return s.error();
    store_ = std::move(*s);
    events_ = events::NewBroker();
    service_ = storeevents::NewService(*events_, *store_);
    runner_ = std::make_unique<asyncjobs::Runner>(*store_, *service_);
    std::vector<manager::Opt> managerOpts{manager::WithEvents(events_.get()), manager::WithStore(store_.get()),
                                          manager::WithDevEnvService(service_.get()),
                                          manager::WithRunner(runner_.get())};
    for (auto& opt : opts) {
      if (base::Error err = opt(settings_)) return err;
    }
    // Filled in after the options have run, so a client they set is kept and Start has one to put
    // in its context.
    if (!settings_.analytics) settings_.analytics = analytics::NewNoOpClient(false);
    for (auto& opt : settings_.managerOpts) managerOpts.push_back(opt);
    auto m = settings_.newManager ? settings_.newManager(std::move(managerOpts)) : manager::New(std::move(managerOpts));
    if (!m) return m.error();
    manager_ = std::move(*m);
    return {};
  }

  // Members are destroyed in reverse order of declaration, so without this body manager_ would go
  // before runner_.
  ~server() override {
    // The jobs use the manager and the store: they end first.
    runner_.reset();
  }

  base::Error Start(const base::Context& ctx, netconn::SocketListener& listener) override {
    auto [base, cancel] = base::WithCancel(analytics::WithClient(ctx, settings_.analytics));
    auto http = std::make_shared<ipc::HTTPServer>(base, "dev-envs");
    {
      std::lock_guard lock(mu_);
      // The flag is checked and http_ published under one lock: either Stop finds the server to
      // shut down, or Start sees the flag and never serves.
      if (stopped_) return ipc::ErrServerClosed;
      http_ = http;
      cancel_ = cancel;
    }
    http->Use(catchAll());
    http->Use([](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
      return [next](ipc::HTTPContext& c) -> base::Error {
        base::Error result;
        // A panic skips the rest of the inner steps, so such a request gets no line from the log
        // step. It is answered here and reported as no error to the caller.
        if (auto p = base::Recover([&] { result = next(c); })) {
          std::printf("[PANIC RECOVER] %s %s\n", p->error().Message().c_str(), base::AllStacksText(4096).c_str());
          std::fflush(stdout);
          answerError(c, base::Error::New("Internal Server Error"));
          return {};
        }
        return result;
      };
    });
    http->Use(analytics::Middleware(skipper_));
    http->Use([](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
      return [next](ipc::HTTPContext& c) -> base::Error {
        base::Error err = next(c);
        // The answer goes out before the log line, so the line shows the final status. The error
        // is still returned for the outer steps to see.
        if (err) answerError(c, err);
        std::printf("dev-envs: %s %s %d %s %s\n", c.Method().c_str(), c.RequestURI().c_str(), c.ResponseStatus(),
                    c.RequestHeader().Get("User-Agent").c_str(), err ? err.Message().c_str() : "");
        std::fflush(stdout);
        return err;
      };
    });
    http->Use(catchAllAnswer());
    if (base::Error err = setupRoutes(*http)) return err;
    // Serve blocks, so the broker runs on its own thread. It starts after the last early return,
    // because destroying a std::thread that is still joinable ends the program.
    std::thread broker([this] { events_->Start(); });
    base::Error err = http->Serve(listener);
    // The broker's loop has to be told to end before the join, which would otherwise wait forever.
    events_->Stop();
    broker.join();
    cancel();
    return err;
  }

  base::Error Stop() override {
    serverLog().Info("Shutting down server");
    std::shared_ptr<ipc::HTTPServer> http;
    {
      // The pointer is copied out so that Shutdown runs without the lock. The flag is never
      // cleared, so a stopped server cannot be started again.
      std::lock_guard lock(mu_);
      stopped_ = true;
      http = http_;
      if (cancel_) cancel_();
    }
    if (!http) return {};
    // At once: open streams and requests in flight are cut, not waited for.
    auto [now, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    http->Shutdown(now).IgnoreError();  // cutting what runs is the point
    return {};
  }

 private:
  base::Error setupRoutes(ipc::HTTPServer& http);

  Settings settings_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<events::Broker> events_;
  std::unique_ptr<storeevents::Service> service_;
  std::unique_ptr<asyncjobs::Runner> runner_;
  std::unique_ptr<manager::Manager> manager_;
  analytics::RouteSkipper skipper_;
  // Guards http_, cancel_ and stopped_, the members that Start and Stop both touch.
  std::mutex mu_;
  std::shared_ptr<ipc::HTTPServer> http_;
  base::CancelFunc cancel_;
  bool stopped_ = false;
};

base::Error server::setupRoutes(ipc::HTTPServer& http) {
  auto h = NewHandler(*events_, *manager_, settings_.settingsDir);
  if (!h) return h.error();
  std::shared_ptr<Handler> handler = std::move(*h);
  // corehost's heartbeat asks whether the server lives before it reads the metrics.
  http.Add("GET", "/ping", [](ipc::HTTPContext& c) -> base::Error {
    auto body = base::json::Marshal(ipc::PingResponse{base::UnixNano(base::Now())});
    if (!body) return body.error();
    return c.JSON(200, *body);
  });
  skipper_.Skip({"GET", "/ping"});
  for (const auto& r : Routes(handler, *manager_)) {
    // A path "/list" is served as "/devenvironments/list", and the skip list must hold the same
    // joined text.
    http.Add(r.method, std::string(kPrefix) + r.path, r.handler, r.middleware);
    if (!r.analytics) skipper_.Skip({r.method, std::string(kPrefix) + r.path});
  }
  return {};
}

}  // namespace

ServerOpt WithAnalytics(std::shared_ptr<analytics::Client> c) {
  return [c = std::move(c)](Settings& s) -> base::Error {
    // The first client set wins. StartServer puts its own option at the front, so a WithAnalytics
    // in extra changes nothing there.
    if (!s.analytics) s.analytics = c ? c : analytics::NewNoOpClient(false);
    return {};
  };
}

ServerOpt WithManagerOpts(std::vector<manager::Opt> opts) {
  return [opts = std::move(opts)](Settings& s) -> base::Error {
    s.managerOpts.insert(s.managerOpts.end(), opts.begin(), opts.end());
    return {};
  };
}

ServerOpt WithSettingsDir(std::string dir) {
  return [dir = std::move(dir)](Settings& s) -> base::Error {
    s.settingsDir = dir;
    return {};
  };
}

base::Result<std::unique_ptr<Server>> New(const std::string& storeDir, std::vector<ServerOpt> opts) {
  auto s = std::make_unique<server>();
  if (base::Error err = s->build(storeDir, std::move(opts))) return err;
  return std::unique_ptr<Server>(std::move(s));
}

base::Error StartServer(const base::Context& ctx, const std::string& socketPath, const std::string& storeDir,
                        std::shared_ptr<analytics::Client> client, std::vector<ServerOpt> extra) {
  serverLog().Infof("Starting server (socket=%s, storeDir=%s)", socketPath, storeDir);
  extra.insert(extra.begin(), WithAnalytics(std::move(client)));
  auto srv = New(storeDir, std::move(extra));
  if (!srv) return srv.error();
  std::shared_ptr<Server> s = std::move(*srv);
  auto listener = socket::ListenOn("unix:" + socketPath);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);  // other tasks run: no exit handlers
  }
  // A child of ctx, so the stopper wakes either when ctx ends or when serving has ended by itself.
  // Stop is called only if ctx itself is done.
  auto [watch, stopWatching] = base::WithCancel(ctx);
  std::thread stopper([s, ctx, watch = watch] {
    watch.Wait();
    if (ctx.IsDone()) s->Stop().IgnoreError();  // a stop has nothing to report
  });
  base::Error err = s->Start(ctx, **listener);
  // Without this, a Serve that failed while ctx was still live would leave the join waiting.
  stopWatching();
  stopper.join();
  (*listener)->Close().IgnoreError();  // closing removes the pipe's socket; a second close has nothing to say
  // A requested stop is the normal end, so it is reported as success.
  if (base::Is(err, ipc::ErrServerClosed)) return {};
  return err;
}

}  // namespace norvak::worktable::server
