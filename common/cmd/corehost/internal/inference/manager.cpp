#include "common/cmd/corehost/internal/inference/manager.h"

#include <algorithm>

#include "base/channel_watch.h"
#include "base/format.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/pkg/inference/backends/llamacpp/llamacpp.h"
#include "common/pkg/inference/backends/ollama/ollama.h"
#include "common/pkg/inference/backends/vllm/vllm.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"
#include "platform/tcpowner.h"

namespace norvak::corehost::inference {

namespace inf = ::norvak::inference;
namespace svc = ::norvak::services;

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("inference");
  return l;
}

std::string pipePath() {
  return paths::HostServiceSockets().pipeDir + "\\" + paths::IntegrationTestPrefix() + "norvakInference";
}

// Every registry request of a pull goes to the HTTP proxy as a restricted request of the host,
// so that the organisation's registry access policy applies to it: the ping, the token exchange
// and the blob reads too, whatever context the registry client gives them.
class restrictedTransport : public httpclient::RoundTripper {
 public:
  explicit restrictedTransport(std::shared_ptr<httpclient::RoundTripper> next) : next_(std::move(next)) {}
  base::Result<httpclient::ResponsePtr> RoundTrip(const httpclient::RequestPtr& req) override {
    // The proxy refuses a tunnel with its status alone; asked first, the policy gives the user
    // its reason, for registries over TLS as for the others.
    if (auto refused = systemproxy::DefaultManager()->applyRAMPolicy(req->URL.Hostname())) return refused;
    auto restricted = std::make_shared<httpclient::Request>(*req);
    restricted->Ctx = systemproxy::RestrictedContext(req->Ctx);
    return next_->RoundTrip(restricted);
  }

 private:
  std::shared_ptr<httpclient::RoundTripper> next_;
};

// How long requests in flight get when serving stops before they are cut.
constexpr auto kStopGrace = std::chrono::seconds(10);

}  // namespace

void tcpForwarder::set(bool enabled, int port, std::string status, base::Error err) {
  std::lock_guard<std::mutex> g(mu_);
  enabled_ = enabled;
  port_ = port;
  lastStatus_ = std::move(status);
  lastErr_ = std::move(err);
}

base::Error tcpForwarder::getStatus(ipc::HTTPContext& c) {
  std::lock_guard<std::mutex> g(mu_);
  if (lastErr_) return c.Blob(503, "", lastErr_.Message());
  return c.Blob(200, "", lastStatus_);
}

Metrics::Metrics(const std::vector<std::string>& engines) {
  for (const auto& e : engines) {
    models_[e];
    userAgents_[e];
  }
}

void Metrics::CollectHeartbeatData(const base::Context&, analytics::data::DailyHeartbeat& heartbeat) {
  std::lock_guard<std::mutex> g(mu_);
  heartbeat.Inference.clear();
  for (const auto& [engine, models] : models_) {
    analytics::data::InferenceMetrics m;
    for (const auto& [name, c] : models) {
      analytics::data::InferenceModel entry;
      entry.Name = name;
      entry.FromHost = c.FromHost;
      entry.FromVM = c.FromVM;
      entry.Pulls = c.Pulls;
      m.Models.push_back(entry);
    }
    std::stable_sort(m.Models.begin(), m.Models.end(), [](const auto& a, const auto& b) {
      return uint64_t{a.FromHost} + a.FromVM > uint64_t{b.FromHost} + b.FromVM;
    });
    for (const auto& [agent, c] : userAgents_[engine]) {
      analytics::data::InferenceUserAgent u;
      u.UserAgent = agent;
      u.FromHost = c.FromHost;
      u.FromVM = c.FromVM;
      m.UserAgents.push_back(u);
    }
    heartbeat.Inference[engine] = std::move(m);
  }
}

void Metrics::Request(const std::string& engine, const std::string& model, const std::string& userAgent,
                      bool fromVM) {
  std::lock_guard<std::mutex> g(mu_);
  auto& m = models_[engine][model];
  auto& u = userAgents_[engine][userAgent];
  if (fromVM) {
    m.FromVM++;
    u.FromVM++;
  } else {
    m.FromHost++;
    u.FromHost++;
  }
}

void Metrics::Pull(const std::string& model) {
  std::lock_guard<std::mutex> g(mu_);
  models_["models"][model].Pulls++;
}

std::map<std::string, Metrics::Counts> Metrics::Of(const std::string& engine) {
  std::lock_guard<std::mutex> g(mu_);
  return models_[engine];
}

// What one run of the task serves: the pipe and the TCP port each with a server of its own, so
// that either can go while the other stays, and the scheduler's run, drained when it ends.
struct Manager::serving {
  explicit serving(base::Context c) : ctx(std::move(c)) {}
  base::Context ctx;
  netconn::SocketListener* taskPipe = nullptr;  // the task's listener, until serving first stops
  std::unique_ptr<netconn::SocketListener> ownPipe;
  std::unique_ptr<ipc::HTTPServer> pipeServer;
  std::unique_ptr<netconn::SocketListener> tcp;
  std::unique_ptr<ipc::HTTPServer> tcpServer;
  int64_t tcpPort = 0;
  base::CancelFunc stopScheduler;
  std::shared_ptr<base::Channel<int>> drained;
  base::ChannelWatch settings;
};

Manager::Manager(ManagerOptions o) : o_(std::move(o)) {
  const bool dev = o_.devMode ? o_.devMode() : [] {
    auto d = version::IsDevMode();
    return d.ok() && *d;
  }();
  std::vector<std::string> engines{"models", "llama.cpp", "vllm"};
  if (dev) engines.push_back(inf::backends::ollama::kName);
  metrics_ = std::make_shared<Metrics>(engines);
  settings_ = component::NewSettings<inferenceSettings>(o_.settings);
  std::shared_ptr<httpclient::RoundTripper> transport = o_.transport;
  if (!transport) {
    // A transport of the pulls' own: a connection made restricted is never reused unrestricted.
    registryTransport_ = systemproxy::transport(systemproxy::DefaultServer());
    transport = registryTransport_;
  }
  modelManager_ = std::make_shared<inf::models::Manager>(log(), std::make_shared<restrictedTransport>(transport),
                                                         o_.userAgent, o_.storeRoot);
  modelManager_->OnPull([this](const std::string& ref) { metrics_->Pull(ref); });
  backends_["llama.cpp"] = inf::backends::llamacpp::New(modelManager_, {.binDir = o_.llamaBinDir});
  backends_["vllm"] = inf::backends::vllm::New();
  if (dev) backends_[inf::backends::ollama::kName] = inf::backends::ollama::New();
  log().Infof("%d backends available", backends_.size());
  scheduler_ = std::make_shared<inf::scheduling::Scheduler>(log(), backends_, backends_["llama.cpp"], modelManager_);
  analytics::heartbeat::Instance().RegisterCollector("inference", metrics_);
  scheduler_->OnRequest([this](const std::string& backend, const std::string& model, ipc::HTTPContext& c) {
    metrics_->Request(backend, model, c.RequestHeader().Get("User-Agent"), fromVM(c));
  });
}

Manager::~Manager() = default;

bool Manager::fromVM(ipc::HTTPContext& c) {
  std::string local;
  {
    std::lock_guard<std::mutex> g(tcpMu_);
    local = tcpAddr_;
  }
  // The pipe's peers have no address of this form; they are the host's.
  if (local.empty() || c.RemoteAddr().find(':') == std::string::npos) return false;
  auto own = platform::TCPPeerIsThisProcess(c.RemoteAddr(), local);
  return own.ok() && *own;
}

void Manager::routes(ipc::HTTPServer& server) {
  for (auto& r : modelManager_->Routes()) server.Add(r.method, r.pattern, r.handler);
  for (auto& r : scheduler_->Routes()) server.Add(r.method, r.pattern, r.handler);
  server.Add("GET", "/tcp/status", [this](ipc::HTTPContext& c) { return hostSideTCPForwarder_.getStatus(c); });
  // What no route takes: the banner for GET and HEAD, "not found" for every other method.
  server.Use([](ipc::FrameworkHandler next) -> ipc::FrameworkHandler {
    return [next](ipc::HTTPContext& c) -> base::Error {
      if (!c.RoutePath().empty()) return next(c);
      if (c.Method() == "GET" || c.Method() == "HEAD") {
        const std::string banner = kBanner;
        c.ResponseHeader().Set("Content-Length", std::to_string(banner.size()));
        return c.Blob(200, "text/plain", c.Method() == "HEAD" ? std::string() : banner);
      }
      return inf::TextError(c, 404, "not found");
    };
  });
}

void Manager::stopTCP(serving& st, const base::Context& grace) {
  {
    std::lock_guard<std::mutex> g(tcpMu_);
    tcpAddr_.clear();
  }
  // Stopping: a server or socket that fails to close has nothing left to serve.
  if (st.tcpServer) st.tcpServer->Shutdown(grace).IgnoreError();
  if (st.tcp) st.tcp->Close().IgnoreError();
  st.tcpServer.reset();
  st.tcp.reset();
  st.tcpPort = 0;
}

void Manager::apply(serving& st, const inferenceSettings& s) {
  base::LongWork stopping;  // a stop waits for the requests in flight
  auto [grace, cancel] = base::WithTimeout(base::Context::Background(), kStopGrace);
  const bool on = s.EnableInference && !st.ctx.IsDone();
  if (!on || !s.EnableInferenceTCP || st.tcpPort != s.EnableInferenceTCPPort) {
    const bool was = st.tcpServer != nullptr;
    stopTCP(st, grace);
    if (was) log().Info("inference TCP port closed");
    hostSideTCPForwarder_.set(false, 0, "", {});
  }
  if (!on) {
    if (st.pipeServer) {
      st.pipeServer->Shutdown(grace).IgnoreError();  // as for the TCP server
      st.pipeServer.reset();
      log().Info("inference stopped serving");
    }
    // Nothing more is served on the pipe until inference is on again.
    if (st.taskPipe) st.taskPipe->Close().IgnoreError();  // closing: nothing is served on it after this
    st.taskPipe = nullptr;
    if (st.ownPipe) st.ownPipe->Close().IgnoreError();  // as above
    st.ownPipe.reset();
    if (st.stopScheduler) {
      st.stopScheduler();
      st.stopScheduler = nullptr;
      // The runners go before anything is served again.
      (void)st.drained->Recv(grace);
    }
    return;
  }
  if (!st.pipeServer) {
    netconn::SocketListener* pipe = st.taskPipe;
    if (!pipe) {
      auto l = svc::ListenUnix(st.ctx, pipePath());
      if (!l.ok()) {
        log().Warnf("inference pipe: %v", l.error());
        return;
      }
      st.ownPipe = std::move(*l);
      pipe = st.ownPipe.get();
    }
    auto [run, stop] = base::WithCancel(st.ctx);
    st.stopScheduler = stop;
    st.drained = std::make_shared<base::Channel<int>>(1);
    scheduler_->Start(run, [drained = st.drained] { (void)drained->TrySend(1); });
    st.pipeServer = std::make_unique<ipc::HTTPServer>(st.ctx, "inference");
    routes(*st.pipeServer);
    st.pipeServer->Accept(*pipe, [](const base::Error& err) { log().Warnf("inference pipe: %v", err); });
    log().Info("inference serving");
  }
  if (s.EnableInferenceTCP && !st.tcpServer) {
    const std::string addr = base::Sprintf("127.0.0.1:%d", s.EnableInferenceTCPPort);
    st.tcpPort = s.EnableInferenceTCPPort;
    // Port 0 would listen on a port of the system's choice, which no caller could know.
    auto tcp = s.EnableInferenceTCPPort > 0 && s.EnableInferenceTCPPort <= 65535
                   ? platform::ListenTCP(addr)
                   : base::Result<std::unique_ptr<netconn::SocketListener>>(
                         base::Errorf("invalid port %d", s.EnableInferenceTCPPort));
    if (!tcp.ok()) {
      hostSideTCPForwarder_.set(true, static_cast<int>(s.EnableInferenceTCPPort), "",
                                base::Errorf("listening on %s: %w", addr, tcp.error()));
      // Tried again at the next change of the settings.
      st.tcpPort = 0;
      return;
    }
    st.tcp = std::move(*tcp);
    st.tcpServer = std::make_unique<ipc::HTTPServer>(st.ctx, "inference TCP");
    routes(*st.tcpServer);
    st.tcpServer->Accept(*st.tcp, [](const base::Error& err) { log().Warnf("inference TCP port: %v", err); });
    {
      std::lock_guard<std::mutex> g(tcpMu_);
      tcpAddr_ = st.tcp->Address();
    }
    hostSideTCPForwarder_.set(true, static_cast<int>(s.EnableInferenceTCPPort), "listening on " + addr, {});
  }
}

void Manager::serve(const base::Context& ctx, netconn::SocketListener& pipe, svc::FinishFunc finish) {
  // The run before this one, if any, has finished: its watch has ended.
  serving_ = std::make_shared<serving>(ctx);
  serving* st = serving_.get();
  st->taskPipe = &pipe;
  // Each change of the settings is applied in turn, the newest one last; the context's end
  // stops everything, and the task finishes once the runners have gone.
  auto changes = settings_->Notify();
  st->settings = base::Follow<inferenceSettings>(
      "inference settings", *changes, ctx, [this, st, changes, finish](std::optional<inferenceSettings> s) {
        if (s) return apply(*st, *s);
        apply(*st, inferenceSettings{});
        if (registryTransport_) registryTransport_->CloseIdleConnections();
        finish({});
      });
}

svc::Task Manager::Task() {
  return {"Inference manager", [this](const base::Context& ctx) -> svc::InitResult {
            auto start = svc::ListenAndStart(ctx, pipePath(), [this](const base::Context& c, netconn::SocketListener& l,
                                                                     svc::FinishFunc finish) {
              serve(c, l, std::move(finish));
            });
            if (!start.ok()) return {{}, start.error()};
            return {{}, {}, *start};
          }};
}

}  // namespace norvak::corehost::inference
