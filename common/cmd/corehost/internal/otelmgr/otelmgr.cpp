#include "common/cmd/corehost/internal/otelmgr/otelmgr.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/json.h"
#include "base/no_destructor.h"
#include "base/channel.h"
#include "base/loop.h"
#include "cli/command/defaultcontext.h"
#include "cli/config/config.h"
#include "cli/context/store/store.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/backend/client.h"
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
  // A clean-up has nobody to tell of a file it could not remove.
  return std::function<void()>([path] { removeFileIfExists(path).IgnoreError(); });
}

// The legacy usage exporter's records go to the backend's own "/usage" route.
class backendUsageClient final : public otel::collector::exporter::LegacyUsageClient {
 public:
  base::Error IncreaseUsageCount(const base::Context& ctx, const backend::analytics::Usage& usage) override {
    return client->IncreaseUsageCount(ctx, usage);
  }

 private:
  std::unique_ptr<backend::Client> client = backend::NewClient("otelmgr_legacyusageexporter");
};

}  // namespace

Manager::Manager(ManagerDeps deps) : d(std::move(deps)) {}

base::Error Manager::mutateNorvakContext(bool consent) {
  auto held = clicontext::LockDesktopContexts();
  clicontext::SetOtelConsentLocked(consent);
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

bool Manager::watchUserAnalyticsState() {
  d.settings->OnChanges([this](const otelmanagerSettings& old, const otelmanagerSettings& now) {
    if (old.AnalyticsEnabled == now.AnalyticsEnabled) return;
    if (auto err = mutateNorvakContext(now.AnalyticsEnabled)) {
      log().Warnf("Failed to update OTel metadata in Norvak Context: %v", err);
    }
    consentChanged(now.AnalyticsEnabled);
  });
  return d.settings->Get().AnalyticsEnabled;
}

void Manager::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  {
    std::lock_guard l(mu_);
    taskCtx_ = ctx;
    finish_ = std::move(finish);
    started_ = true;
    running_ = true;
  }
  const bool consent = watchUserAnalyticsState();
  {
    auto held = clicontext::LockDesktopContexts();
    // A change that arrived since the watch began has set a newer one.
    clicontext::SetOtelConsentIfUnsetLocked(consent);
  }
  {
    std::lock_guard l(mu_);
    // A change that arrived meanwhile is newer than what was read.
    if (!changed_) consent_ = consent;
  }
  launch();
  base::AfterFuncOfContext(ctx, [this] { taskEnded(); });
}

base::Error Manager::Run(const base::Context& ctx) {
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  Start(ctx, [result](base::Error err) { (void)result->TrySend(err); });
  return result->Recv().value_or(base::Error());
}

void Manager::consentChanged(bool consent) {
  std::unique_lock l(mu_);
  // While the manager waits for a collector to stop, a further change waits here.
  taken_.wait(l, [this] { return !started_ || ended_ || stopping_ || !restarting_; });
  // Once the run has ended nobody takes the value: the context entry is all that changes.
  if (!started_ || ended_ || stopping_) return;
  log().Info("applying new configuration");
  consent_ = consent;
  changed_ = true;
  if (running_) {
    restarting_ = true;
    // A run still being prepared reads the new consent itself.
    base::CancelFunc cancel = cancelRun_;
    l.unlock();
    if (cancel) cancel();
    return;
  }
  running_ = true;
  l.unlock();
  launch();
}

void Manager::launch() {
  // The run ends only when the manager cancels it: at shutdown the collector still takes the
  // backend's last telemetry before it stops.
  auto [runCtx, cancelRun] = base::WithCancel(base::WithoutCancel(taskCtx_));
  bool consent = false;
  {
    std::unique_lock l(mu_);
    // A change that came while this run was being prepared has set consent_ already: this run is
    // its restart. Later ones find cancelRun_ and restart it as any.
    consent = consent_;
    if (restarting_) {
      restarting_ = false;
      taken_.notify_all();
    }
    if (!consent && !d.systemTelemetryConfig.Enabled) {
      log().Info("collector is disabled, waiting to start");
      running_ = false;
      cancelRun();
      std::function<void()> after = stopping_ ? endLocked({}) : nullptr;
      taken_.notify_all();
      l.unlock();
      if (after) after();
      return;
    }
    cancelRun_ = cancelRun;
    if (stopping_) cancelRun();
  }
  const managerOptions opts{consent, d.systemTelemetryConfig};
  log().Infof("starting collector: user_analytics[%t] system_telemetry[%t][%s]", opts.UserAnalytics,
              opts.SystemTelemetry.Enabled, opts.SystemTelemetry.OTLPUploadURL);
  doRun(runCtx, opts, [this](base::Error err) { collectorStopped(std::move(err)); });
}

std::function<void()> Manager::endLocked(base::Error err) {
  ended_ = true;
  taken_.notify_all();
  return [finish = std::exchange(finish_, nullptr), err = std::move(err)] {
    if (finish) finish(err);
  };
}

void Manager::collectorStopped(base::Error err) {
  std::unique_lock l(mu_);
  cancelRun_ = nullptr;
  if (restarting_ && !stopping_) {
    // The new configuration starts afresh; a change waiting meanwhile is taken now.
    restarting_ = false;
    taken_.notify_all();
    l.unlock();
    launch();
    return;
  }
  running_ = false;
  if (!stopping_ && err) log().Infof("stopped due to collector error: %v", err);
  std::function<void()> after = endLocked(std::move(err));
  l.unlock();
  after();
}

void Manager::taskEnded() {
  std::unique_lock l(mu_);
  if (ended_) return;
  log().Info("shut down started");
  stopping_ = true;
  taken_.notify_all();
  if (!running_) {
    std::function<void()> after = endLocked({});
    l.unlock();
    after();
    return;
  }
  base::CancelFunc cancel = cancelRun_;
  l.unlock();
  // The backend's own last telemetry goes out through this collector: flushed while it still
  // uploads, else it would meet a closed socket.
  if (cancel && d.systemTelemetryConfig.Enabled) {
    base::LongWork flushing;
    auto [flushCtx, cancelFlush] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    if (auto err = telemetry::ForceFlush(flushCtx)) log().Infof("flushing the backend's telemetry: %v", err);
    cancelFlush();
  }
  // A run still being started cancels itself once it sees stopping_.
  if (cancel) cancel();
}

void Manager::doRun(const base::Context& ctx, const managerOptions& opts, std::function<void(base::Error)> stopped) {
  collector::Options o;
  o.Tracker = d.tracker;
  o.FeaturesQuery = d.featuresQuery;
  std::function<void()> cleanUser, cleanSystem;
  if (opts.UserAnalytics) {
    o.ListenerSockets.UserAnalytics = d.userAnalyticsSocket;
    for (const auto& uri : collector::UserAnalyticsConfigURIs()) o.ConfigURIs.push_back(uri);
    auto clean = prepareUnixSocketPath(d.userAnalyticsSocket);
    if (!clean.ok()) return stopped(clean.error());
    cleanUser = *clean;
  }
  if (opts.SystemTelemetry.Enabled) {
    o.ListenerSockets.SystemTelemetry = d.systemTelemetrySocket;
    if (opts.SystemTelemetry.OTLPUploadURL.empty()) {
      if (cleanUser) cleanUser();
      return stopped(errs().New("system telemetry OTLP upload endpoint is required"));
    }
    for (const auto& uri : collector::SystemTelemetryConfigURIs()) o.ConfigURIs.push_back(uri);
    auto clean = prepareUnixSocketPath(d.systemTelemetrySocket);
    if (!clean.ok()) {
      if (cleanUser) cleanUser();
      return stopped(clean.error());
    }
    cleanSystem = *clean;
    o.SystemOTLPUploadEndpoint = opts.SystemTelemetry.OTLPUploadURL;
  }
  o.LegacyUsageClientFactory.Client = std::make_shared<backendUsageClient>();
  log().Infof("collector starting: system[%s] user[%s]", o.ListenerSockets.SystemTelemetry,
              o.ListenerSockets.UserAnalytics);
  d.startCollector(ctx, o, [cleanSystem, cleanUser, stopped = std::move(stopped)](base::Error err) {
    if (cleanSystem) cleanSystem();
    if (cleanUser) cleanUser();
    stopped(std::move(err));
  });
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
