#include "common/cmd/corehost/internal/otelmgr/otelmgr.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/json.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "cli/command/defaultcontext.h"
#include "cli/config/config.h"
#include "cli/context/store/store.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/engine/engine.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/otel.h"
#include "platform/filepath.h"

namespace norvak::corehost::otelmgr {
namespace {

namespace store = cli::context::store;
using cli::command::NorvakContext;

const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("otelmgr"));
  return *l;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("otelmgr", {});
  return h;
}

base::Error removeFileIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    log().Infof("removed stale socket file: %s", path);
    return {};
  }
  if (errno == ENOENT) return {};
  return errs().Errorf("removing stale socket: %w", base::Error::New("remove " + path + ": " + std::strerror(errno)));
}

// The clean-up that removes the socket file again, or the error of preparing it.
base::Result<std::function<void()>> prepareUnixSocketPath(const std::string& path) {
  if (auto err = removeFileIfExists(path)) return err;
  if (auto err = platform::MkdirAll(platform::Dir(path), 0755)) return err;
  return std::function<void()>([path] { (void)removeFileIfExists(path); });
}

}  // namespace

Manager::Manager(ManagerDeps deps) : d(std::move(deps)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  runEnded = ctx;
  endRun = cancel;
}

base::Error Manager::mutateNorvakContext(bool consent) {
  const std::string name = engine::CliContextName(engine::Engine::Linux);
  auto meta = d.contextStore->GetMetadata(name);
  if (!meta.ok()) return errs().Errorf("retrieving the Norvak context: %w", meta.error());
  auto* typed = dynamic_cast<store::Typed<NorvakContext>*>(meta->Metadata.get());
  if (!typed) {
    const auto* v = meta->Metadata.get();
    return errs().Errorf("invalid Norvak context metadata type: %s",
                         v ? std::string(typeid(*v).name()) : std::string("<nil>"));
  }
  NorvakContext& nc = typed->value;
  const bool has = nc.AdditionalFields && nc.AdditionalFields->contains("otel");
  if (has == consent) return {};
  if (consent) {
    if (!nc.AdditionalFields) nc.AdditionalFields.emplace();
    auto otel = base::json::Marshal(clicontext::OtelMetadata());
    if (!otel.ok()) return errs().Errorf("updating Norvak context: %w", otel.error());
    (*nc.AdditionalFields)["otel"] = base::json::RawMessage{*otel};
  } else {
    nc.AdditionalFields->erase("otel");
  }
  if (auto err = d.contextStore->CreateOrUpdate(*meta)) return errs().Errorf("updating Norvak context: %w", err);
  return {};
}

std::pair<bool, std::shared_ptr<base::Channel<bool>>> Manager::watchUserAnalyticsState() {
  auto changes = std::make_shared<base::Channel<bool>>(0);
  d.settings->OnChanges([this, changes, ended = runEnded](const otelmanagerSettings& old, const otelmanagerSettings& now) {
    if (old.AnalyticsEnabled == now.AnalyticsEnabled) return;
    if (auto err = mutateNorvakContext(now.AnalyticsEnabled)) {
      log().Warnf("Failed to update OTel metadata in Norvak Context: %v", err);
    }
    // Once Run has returned nobody takes the value: the send gives up with the run's end.
    (void)changes->Send(now.AnalyticsEnabled, ended);
  });
  return {d.settings->Get().AnalyticsEnabled, changes};
}

base::Error Manager::Run(const base::Context& ctx) {
  struct End {
    base::CancelFunc end;
    ~End() { end(); }
  } ended{endRun};
  auto [consent, changes] = watchUserAnalyticsState();
  while (true) {
    // The run ends only when this loop cancels it: at shutdown the collector still takes the
    // backend's last telemetry before it stops.
    auto [runCtx, cancelRun] = base::WithCancel(base::WithoutCancel(ctx));
    std::shared_ptr<base::Channel<base::Error>> result;
    base::Task collectorTask;
    if (consent || d.systemTelemetryConfig.Enabled) {
      result = std::make_shared<base::Channel<base::Error>>(1);
      const managerOptions opts{consent, d.systemTelemetryConfig};
      collectorTask = base::Task("otel collector", [this, result, opts, runCtx = runCtx] {
        log().Infof("starting collector: user_analytics[%t] system_telemetry[%t][%s]", opts.UserAnalytics,
                    opts.SystemTelemetry.Enabled, opts.SystemTelemetry.OTLPUploadURL);
        (void)result->Send(doRun(runCtx, opts));
        result->Close();
      });
    } else {
      log().Info("collector is disabled, waiting to start");
    }
    // The collector's result, once its task has sent it.
    auto awaitResult = [&] {
      base::Error err;
      if (result) {
        if (auto got = result->Recv()) err = *got;
        collectorTask.Join();
      }
      return err;
    };
    std::optional<bool> next;
    std::optional<base::Error> failed;
    std::vector<base::SelectCase> cases;
    cases.push_back(base::SelectCase::Recv<bool>(*changes, [&](std::optional<bool> v) { next = v; }));
    if (result) {
      cases.push_back(base::SelectCase::Recv<base::Error>(*result, [&](std::optional<base::Error> e) {
        failed = e.value_or(base::Error());
      }));
    }
    const int fired = base::Select(ctx, std::move(cases));
    if (fired < 0 || (failed && ctx.IsDone())) {
      log().Info("shut down started");
      // The backend's own last telemetry goes out through this collector: flushed while it
      // still uploads, else it would meet a closed socket.
      if (result && !failed && d.systemTelemetryConfig.Enabled) {
        auto [flushCtx, cancelFlush] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
        if (auto err = telemetry::ForceFlush(flushCtx)) log().Infof("flushing the backend's telemetry: %v", err);
        cancelFlush();
      }
      cancelRun();
      if (failed) {
        collectorTask.Join();
        return *failed;
      }
      return awaitResult();
    }
    if (failed && !ctx.IsDone()) {
      log().Infof("stopped due to collector error: %v", *failed);
      cancelRun();
      collectorTask.Join();
      return *failed;
    }
    log().Info("applying new configuration");
    cancelRun();
    (void)awaitResult();
    consent = next.value_or(consent);
  }
}

base::Error Manager::doRun(const base::Context& ctx, const managerOptions& opts) {
  collector::Options o;
  o.Tracker = d.tracker;
  o.FeaturesQuery = d.featuresQuery;
  std::function<void()> cleanUser, cleanSystem;
  if (opts.UserAnalytics) {
    o.ListenerSockets.UserAnalytics = d.userAnalyticsSocket;
    for (const auto& uri : collector::UserAnalyticsConfigURIs()) o.ConfigURIs.push_back(uri);
    auto clean = prepareUnixSocketPath(d.userAnalyticsSocket);
    if (!clean.ok()) return clean.error();
    cleanUser = *clean;
  }
  if (opts.SystemTelemetry.Enabled) {
    o.ListenerSockets.SystemTelemetry = d.systemTelemetrySocket;
    if (opts.SystemTelemetry.OTLPUploadURL.empty()) {
      if (cleanUser) cleanUser();
      return errs().New("system telemetry OTLP upload endpoint is required");
    }
    for (const auto& uri : collector::SystemTelemetryConfigURIs()) o.ConfigURIs.push_back(uri);
    auto clean = prepareUnixSocketPath(d.systemTelemetrySocket);
    if (!clean.ok()) {
      if (cleanUser) cleanUser();
      return clean.error();
    }
    cleanSystem = *clean;
    o.SystemOTLPUploadEndpoint = opts.SystemTelemetry.OTLPUploadURL;
  }
  log().Infof("collector starting: system[%s] user[%s]", o.ListenerSockets.SystemTelemetry,
              o.ListenerSockets.UserAnalytics);
  base::Error err = d.runCollector(ctx, o);
  if (cleanSystem) cleanSystem();
  if (cleanUser) cleanUser();
  return err;
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<analytics::tracking::LegacyTracker> tracker,
                                    const std::shared_ptr<component::Factory>& factory, bool systemTelemetry,
                                    std::string uploadURL, std::shared_ptr<features::Query> featuresQuery) {
  ManagerDeps deps;
  deps.tracker = std::move(tracker);
  deps.settings = component::NewSettings<otelmanagerSettings>(factory);
  deps.systemTelemetryConfig = {systemTelemetry, std::move(uploadURL)};
  deps.contextStore = store::New(cli::config::ContextStoreDir(), cli::command::DefaultContextStoreConfig());
  deps.featuresQuery = std::move(featuresQuery);
  deps.userAnalyticsSocket = paths::HostServiceSockets().OTelUserAnalytics();
  deps.systemTelemetrySocket = paths::HostServiceSockets().OTelSystemTelemetry();
  return std::make_shared<Manager>(std::move(deps));
}

}  // namespace norvak::corehost::otelmgr
