// The settings providers: one source of settings each, with an id (also the source name of its
// values), a load condition over the user's login state, and a Get that loads, migrates and formats
// raw bytes into provider data.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/settingsloader/providers/formats.h"

namespace norvak::corehost::providers {

// The part of the settings that decides whether the administrator policies apply.
struct LoginSettings {
  bool Logged = false;
  std::string AccessToken;
  std::vector<std::string> AdminOptionKeys;
  bool EnableNorvakAI = false;
  friend bool operator==(const LoginSettings&, const LoginSettings&) = default;
};
BOOST_DESCRIBE_STRUCT(LoginSettings, (), (Logged, AccessToken, AdminOptionKeys, EnableNorvakAI))
NORVAK_TAGS(LoginSettings, {"Logged", R"(json:"logged")"}, {"AccessToken", R"(json:"accessToken")"},
            {"AdminOptionKeys", R"(json:"adminOptionKeys")"}, {"EnableNorvakAI", R"(json:"EnableNorvakAI")"})

// Raw bytes, absent when the source has nothing.
using Bytes = std::optional<std::string>;
using LoadFunc = std::function<base::Result<Bytes>()>;
using FormatFunc = std::function<base::Result<std::optional<Data>>(std::string_view)>;
using MigrateFunc = std::function<base::Result<std::string>(std::string_view)>;
using ConditionFunc = std::function<bool(const LoginSettings&)>;

class Provider {
 public:
  virtual ~Provider() = default;
  // Nothing to apply, or provider data.
  virtual base::Result<std::optional<Data>> Get() = 0;
  virtual std::string Id() const = 0;
  virtual bool ShouldLoad(const LoginSettings& login) = 0;
  // " <id> settings provider(path: <path>) data: <raw bytes>", for log lines.
  virtual std::string Description() const = 0;
};

// The common provider that every other one builds on.
class providerImpl : public Provider {
 public:
  providerImpl(std::string id, std::string path, LoadFunc load, FormatFunc format, MigrateFunc migrate = nullptr,
               ConditionFunc should_load = nullptr);
  base::Result<std::optional<Data>> Get() override;
  std::string Id() const override { return id; }
  bool ShouldLoad(const LoginSettings& login) override { return !shouldLoad || shouldLoad(login); }
  std::string Description() const override;

 protected:
  std::string id;
  std::string data;
  std::string path;
  ConditionFunc shouldLoad;
  LoadFunc load;
  FormatFunc format;
  MigrateFunc migrate;
};

// install-settings.json and settings-store.json: the user settings format; names that match no
// setting are kept to be written back.
class UserSettings final : public providerImpl {
 public:
  UserSettings(std::string id, std::string path, MigrateFunc migrate, std::vector<std::string> remove_keys);
  std::map<std::string, Any> GetAdditionalSettings() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, Any> additionalSettings;
};

std::unique_ptr<UserSettings> NewUserSettingsProvider(std::string id, std::string path, MigrateFunc migrate,
                                                      std::vector<std::string> remove_keys);
// daemon.json and windows-daemon.json under linuxNorvakdConfiguration and windowsNorvakdConfiguration.
std::unique_ptr<Provider> NewDaemonConfigProvider(std::string linux_path, std::string windows_path);
std::unique_ptr<Provider> NewRegistrySettingsProvider(std::string registry_json_path);
std::unique_ptr<Provider> NewRelaxedAdminSettingsProvider(std::string admin_settings_path);

// Keeps enableNorvakAI unlocked and in the user's hands unless the administrator policy decides it.
class AdminDefaultProvider final : public providerImpl {
 public:
  AdminDefaultProvider();

 private:
  std::mutex m_;
  LoginSettings current;
};
std::unique_ptr<AdminDefaultProvider> NewAdminDefaultProvider();

// The organisation's cloud settings as the administrator provider consults them.
class CloudSource {
 public:
  virtual ~CloudSource() = default;
  virtual bool ShouldLoad(const LoginSettings& login) = 0;
  virtual base::Result<Bytes> Load() = 0;
  virtual base::Result<std::optional<Data>> Format(std::string_view bytes) = 0;
  virtual void sendComplianceReport() = 0;
};

// Re-applies the providers from the one with this id onwards; whether any setting changed.
using ReloadFunc = std::function<bool(const std::string& id)>;
// Runs fn under the loader's lock; when fn answers that settings changed, the loader saves and
// notifies as for any other change.
using LockedRunner = std::function<void(const std::function<bool()>& fn)>;

// admin-settings.json (or the organisation's cloud settings): applied while the user is signed in
// or validated cloud settings are cached; re-read every checkInterval while signed in.
class AdminProvider final : public providerImpl {
 public:
  AdminProvider(std::string path, std::shared_ptr<CloudSource> cloud, base::Duration check_interval);
  ~AdminProvider() override;

  // Starts the compliance reporter until ctx ends.
  void Initialize(const base::Context& ctx, ReloadFunc reload, LockedRunner locked);
  void CheckLoginSettings(const LoginSettings& login);
  bool Enabled() const { return enabled.load(); }

 private:
  base::Result<Bytes> Load();
  void enable();
  bool reload();
  void disable();
  void queueReport();
  void complianceReport();

  // Guards current and the enable/reload steps; taken after the loader's lock. Recursive: a reload
  // asks this provider's condition again while its own step holds it.
  std::recursive_mutex m;
  std::atomic<bool> enabled{false};
  base::CancelFunc cancel = [] {};
  base::Duration checkInterval;
  LoginSettings current;
  std::shared_ptr<CloudSource> cloudProvider;
  std::atomic<bool> settingsApplied{false};
  base::Channel<bool> sendComplianceReport{1};
  ReloadFunc reloadSettings;
  LockedRunner underLoaderLock;
  std::vector<base::Task> tasks_;  // reload tasks, joined at destruction
  // Follows sendComplianceReport on the event loop's pool: a reporter with nothing to send
  // holds no thread.
  base::ChannelWatch reporter_;
};

inline constexpr base::Duration kAdminCheckInterval = std::chrono::hours(1);

std::unique_ptr<AdminProvider> NewAdminSettingsProvider(std::string path, std::shared_ptr<CloudSource> cloud,
                                                        base::Duration check_interval = kAdminCheckInterval);

}  // namespace norvak::corehost::providers
