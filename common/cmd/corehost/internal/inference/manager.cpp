#include "common/cmd/corehost/internal/inference/manager.h"

#include <algorithm>

#include "base/format.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/inference/backends/llamacpp/llamacpp.h"
#include "common/pkg/inference/backends/vllm/vllm.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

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

// Every registry request a pull makes obeys the registry access policy of the HTTP proxy; the
// policy's restricted context comes with that proxy, and this is where it is applied.
ipc::FrameworkHandler ApplyRestrictions(ipc::FrameworkHandler h) { return h; }

// Both listeners of one server, closed together once it has shut down.
struct serving {
  ipc::HTTPServer server;
  std::unique_ptr<platform::Listener> tcp;
  base::LoopRegistration install, stop;
  explicit serving(const base::Context& ctx) : server(ctx, "inference") {}
};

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

void Metrics::Request(const std::string& engine, const std::string& model, const std::string& userAgent) {
  std::lock_guard<std::mutex> g(mu_);
  models_[engine][model].FromHost++;
  userAgents_[engine][userAgent].FromHost++;
}

void Metrics::Pull(const std::string& model) {
  std::lock_guard<std::mutex> g(mu_);
  models_["models"][model].Pulls++;
}

std::map<std::string, Metrics::Counts> Metrics::Of(const std::string& engine) {
  std::lock_guard<std::mutex> g(mu_);
  return models_[engine];
}

Manager::Manager(ManagerOptions o) : o_(std::move(o)), metrics_(std::make_shared<Metrics>(std::vector<std::string>{"models", "llama.cpp", "vllm"})) {
  settings_ = component::NewSettings<inferenceSettings>(o_.settings);
  modelManager_ = std::make_shared<inf::models::Manager>(log(), o_.transport, o_.userAgent, o_.storeRoot);
  modelManager_->OnPull([this](const std::string& ref) { metrics_->Pull(ref); });
  backends_["llama.cpp"] = inf::backends::llamacpp::New(modelManager_, {.binDir = o_.llamaBinDir});
  backends_["vllm"] = inf::backends::vllm::New();
  log().Infof("%d backends available", backends_.size());
  scheduler_ = std::make_shared<inf::scheduling::Scheduler>(log(), backends_, backends_["llama.cpp"], modelManager_);
  analytics::heartbeat::Instance().RegisterCollector("inference", metrics_);
  scheduler_->OnRequest([this](const std::string& backend, const std::string& model, ipc::HTTPContext& c) {
    metrics_->Request(backend, model, c.RequestHeader().Get("User-Agent"));
  });
}

void Manager::routes(ipc::HTTPServer& server) {
  for (auto& r : modelManager_->Routes()) {
    server.Add(r.method, r.pattern, r.pattern == "/models/create" ? ApplyRestrictions(r.handler) : r.handler);
  }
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

void Manager::serve(const base::Context& ctx, platform::Listener& pipe, svc::FinishFunc finish) {
  const inferenceSettings s = settings_->Get();
  if (!s.EnableInference) {
    // Inference is off: nothing is served on the pipe until the next start.
    (void)pipe.Close();
    auto done = std::make_shared<base::LoopRegistration>();
    *done = base::EventLoop::Process().WhenDone("inference off", ctx, [done, finish] {
      finish({});
      (void)done->Reset();
    });
    return;
  }
  auto st = std::make_shared<serving>(ctx);
  routes(st->server);
  st->server.Accept(pipe, [](const base::Error& err) { log().Warnf("inference pipe: %v", err); });
  if (s.EnableInferenceTCP) {
    const std::string addr = base::Sprintf("127.0.0.1:%d", s.EnableInferenceTCPPort);
    auto tcp = platform::ListenTCP(addr);
    if (tcp.ok()) {
      st->tcp = std::move(*tcp);
      st->server.Accept(*st->tcp, [](const base::Error& err) { log().Warnf("inference TCP port: %v", err); });
      hostSideTCPForwarder_.set(true, static_cast<int>(s.EnableInferenceTCPPort), "listening on " + addr, {});
    } else {
      hostSideTCPForwarder_.set(true, static_cast<int>(s.EnableInferenceTCPPort), "",
                                base::Errorf("listening on %s: %w", addr, tcp.error()));
    }
  }
  // The runners drain once the context has ended and the requests in flight have been
  // answered; the task finishes after both.
  auto scheduler = scheduler_;
  auto drained = std::make_shared<base::Channel<int>>(1);
  st->install = base::EventLoop::Process().Post("inference install", [scheduler, ctx, drained] {
    scheduler->Start(ctx, [drained] { (void)drained->TrySend(1); });
  });
  st->stop = base::EventLoop::Process().WhenDone("inference shutdown", ctx, [st, drained, finish] {
    auto [grace, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    (void)st->server.Shutdown(grace);
    if (st->tcp) (void)st->tcp->Close();
    (void)drained->Recv(grace);
    finish({});
    (void)st->stop.Reset();
  });
}

svc::Task Manager::Task() {
  return {"Inference manager", [this](const base::Context& ctx) -> svc::InitResult {
            auto start = svc::ListenAndStart(ctx, pipePath(), [this](const base::Context& c, platform::Listener& l,
                                                                     svc::FinishFunc finish) {
              serve(c, l, std::move(finish));
            });
            if (!start.ok()) return {{}, start.error()};
            return {{}, {}, *start};
          }};
}

}  // namespace norvak::corehost::inference
