// Heartbeat collectors that the analytics client registers itself: the settings in force
// ("settings"), the host ("gatherer"), the crash-report cache ("bugsnag"), where the allowed
// organisations were read ("accessmanagement"), the engine ("norvakengine") and WSL
// ("platform-specific").
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "common/pkg/backend/features/features.h"
#include "common/pkg/system/system.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"
#include "common/pkg/windows/wslversion/wslversion.h"
#include "engineclient/client/client.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/analytics/internal/analyticssettings/analyticssettings_settings.h"
#include "common/cmd/corehost/internal/component/settings.h"

namespace norvak::corehost::analytics::collectors::heartbeat {

using Record = analyticssettings::Settings;
using corehost::analytics::heartbeat::Collector;
using data::DailyHeartbeat;

class settingsCollector : public Collector {
 public:
  explicit settingsCollector(std::shared_ptr<component::Settings<Record>> settings) : settings_(std::move(settings)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::shared_ptr<component::Settings<Record>> settings_;
};

// Where the gatherer reads what is not the machine's own: each may be empty, leaving its fields
// unset.
struct GathererSources {
  std::function<std::map<backend::features::FeatureName, backend::features::Feature>(const base::Context&)> listFeatures;
  std::function<base::Result<system::OsInfo>()> systemInfo;
  // The command-line configuration's folder ("" for the default one).
  std::optional<std::string> cliConfigDir;
};

// The host's processors, memory, Windows product and hypervisor, when the product was first
// launched, the remote flags in force and how the command line keeps registry credentials.
class gatherer : public Collector {
 public:
  // userIDFilePath: the anonymous user-ID file, made at the first launch.
  explicit gatherer(std::string userIDFilePath, GathererSources sources = {})
      : userIDFilePath_(std::move(userIDFilePath)), sources_(std::move(sources)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::string userIDFilePath_;
  GathererSources sources_;
  std::mutex m_;
  base::Time firstLaunchTime_{};
};

// Registered beside the shell-completion set-up; the heartbeat's completion entry stays empty.
class clicompletionsCollector : public Collector {
 public:
  void CollectHeartbeatData(const base::Context&, DailyHeartbeat&) override {}
};

class bugsnagCollector : public Collector {
 public:
  explicit bugsnagCollector(std::function<std::string()> reportCachePath) : path_(std::move(reportCachePath)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::function<std::string()> path_;
};

class accessmanagementCollector : public Collector {
 public:
  explicit accessmanagementCollector(std::function<std::string()> getRestrictionMethod)
      : getRestrictionMethod_(std::move(getRestrictionMethod)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::function<std::string()> getRestrictionMethod_;
};

using EngineClientFactory = std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()>;

// The engine's figures and its running Compose containers, outside extensions; bounded to one
// second so that an engine that hangs delays nothing else.
class engineCollector : public Collector {
 public:
  explicit engineCollector(EngineClientFactory newClientWithCurrentEngine,
                           std::chrono::nanoseconds bound = std::chrono::seconds(1))
      : newClientWithCurrentEngine_(std::move(newClientWithCurrentEngine)), bound_(bound) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  EngineClientFactory newClientWithCurrentEngine_;
  std::chrono::nanoseconds bound_;
};

// The installation type, the WSL and kernel versions and, with the WSL engine, how its data is
// provisioned and which distributions are integrated.
class platformCollector : public Collector {
 public:
  platformCollector(std::shared_ptr<component::Settings<Record>> settings,
                    std::shared_ptr<windows::wslversion::WSLVersion> versions,
                    std::shared_ptr<windows::wsl::wsldistro::WSLDistro> wsl)
      : settings_(std::move(settings)), versions_(std::move(versions)), wsl_(std::move(wsl)) {}
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& hb) override;

 private:
  std::shared_ptr<component::Settings<Record>> settings_;
  std::shared_ptr<windows::wslversion::WSLVersion> versions_;
  std::shared_ptr<windows::wsl::wsldistro::WSLDistro> wsl_;
};

// The label that marks the containers of an extension.
inline constexpr std::string_view kDesktopExtensionLabel = "com.norvak.desktop.extension";

// "lastLoginDate": the Unix time as an RFC 3339 date and time to the second in the local zone.
std::string LocalDateTime(int64_t unixSeconds);

}  // namespace norvak::corehost::analytics::collectors::heartbeat
