// The telemetry collector manager: runs the in-process collector while the user consents to usage
// analytics or system telemetry is on, owns its socket files and keeps the desktop command-line
// context's "otel" entry in step with the consent.
#pragma once

#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/otelmgr/collector/collector.h"
#include "common/cmd/corehost/internal/otelmgr/otelmgr_settings.h"

namespace norvak::cli::context::store {
class Store;
}
namespace norvak::corehost::component {
class Factory;
template <typename T>
class Settings;
}  // namespace norvak::corehost::component

namespace norvak::corehost::otelmgr {

struct SystemTelemetryConfig {
  bool Enabled = false;
  std::string OTLPUploadURL;
};

struct managerOptions {
  bool UserAnalytics = false;
  SystemTelemetryConfig SystemTelemetry;
};

// What a manager is built from; NewManager fills it with the product's own.
struct ManagerDeps {
  std::shared_ptr<analytics::tracking::LegacyTracker> tracker;
  std::shared_ptr<component::Settings<otelmanagerSettings>> settings;
  SystemTelemetryConfig systemTelemetryConfig;
  std::shared_ptr<cli::context::store::Store> contextStore;
  std::shared_ptr<features::Query> featuresQuery;
  std::string userAnalyticsSocket;
  std::string systemTelemetrySocket;
  // Starts one collector run and returns; the callback gets its result once (collector::Start).
  std::function<void(const base::Context&, const collector::Options&, std::function<void(base::Error)>)>
      startCollector = collector::Start;
};

// The manager waits on no thread of its own: each collector run is started from the settings
// callback, the end of the previous run or the start of the task, and its stop arrives on the
// event loop's pool.
class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  // Starts the manager and returns; finish gets what the run ends with, once: the collector's
  // failure, or its orderly stop after ctx has ended. Called once.
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);
  // Start, waiting for its end.
  base::Error Run(const base::Context& ctx);

 private:
  // Starts one collector run; stopped gets its result once, at once when it cannot start.
  void doRun(const base::Context& ctx, const managerOptions& opts, std::function<void(base::Error)> stopped);
  // The consent now; later changes go to consentChanged.
  bool watchUserAnalyticsState();
  base::Error mutateNorvakContext(bool consent);
  // The callback's hand-off: waits while a restart is under way, then applies the value.
  void consentChanged(bool consent);
  // Starts the run of the consent in force (running_ set by the caller); no lock held.
  void launch();
  void collectorStopped(base::Error err);
  void taskEnded();
  // Ends the manager; called with the lock held, returns what to call once it is released.
  std::function<void()> endLocked(base::Error err);

  ManagerDeps d;
  std::mutex mu_;
  std::condition_variable taken_;
  base::Context taskCtx_;
  std::function<void(base::Error)> finish_;
  bool consent_ = false;
  // A change has set consent_ since the start.
  bool changed_ = false;
  bool started_ = false;
  // A collector run is in flight: being started, running or stopping.
  bool running_ = false;
  // The run in flight was cancelled for a new consent; the next starts once it has stopped.
  bool restarting_ = false;
  // The task's context has ended.
  bool stopping_ = false;
  // The run has ended: a later consent change only updates the context.
  bool ended_ = false;
  base::CancelFunc cancelRun_;
};

// Builds the manager over the backend's settings and the command-line context store.
std::shared_ptr<Manager> NewManager(std::shared_ptr<analytics::tracking::LegacyTracker> tracker,
                                    const std::shared_ptr<component::Factory>& factory, bool systemTelemetry,
                                    std::string uploadURL, std::shared_ptr<features::Query> featuresQuery);

}  // namespace norvak::corehost::otelmgr
