/*
 * Turns each source of settings into provider data by plugging load, format, migrate and condition
 * functions into one shared Get(). The two administrator providers load according to the login
 * record last handed to them, so that record has to arrive before Get(). The administrator policy
 * provider also works in the background: signing in starts a periodic reload task and queues a
 * compliance report, and signing out cancels the task. That task and the reporter reach the loader
 * only through the callbacks given to Initialize(), taking the loader's lock before the provider's
 * own mutex.
 */
#include "common/cmd/corehost/internal/settingsloader/providers/providers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/providers/internal.h"
#include "common/pkg/accessmanagement/accessmanagement.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::corehost::providers {

namespace {

// Whether the file exists, or the error of the check other than does-not-exist.
base::Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either. Other
  // failures, such as EACCES, stay errors so that an unreachable file is not taken for a missing
  // one.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::PathErrno("stat", path, errno);
}

// The whole file, or no bytes when it is missing.
base::Result<Bytes> ReadIfExists(const std::string& path) {
  auto exists = FileExists(path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return Bytes();
  base::Result<std::string> data = jsonutil::ReadBytes(path);
  if (!data.ok()) return data.error();
  return Bytes(std::move(*data));
}

// Adapts a formatter that cannot answer "nothing to apply". Even an empty Data comes back as a
// present value.
FormatFunc Always(std::function<base::Result<Data>(std::string_view)> f) {
  return [f = std::move(f)](std::string_view b) -> base::Result<std::optional<Data>> {
    base::Result<Data> d = f(b);
    if (!d.ok()) return d.error();
    return std::optional<Data>(std::move(*d));
  };
}

}  // namespace

// ---- providerImpl ----

providerImpl::providerImpl(std::string id_, std::string path_, LoadFunc load_, FormatFunc format_,
                           MigrateFunc migrate_, ConditionFunc should_load)
    : id(std::move(id_)),
      path(std::move(path_)),
      shouldLoad(std::move(should_load)),
      load(std::move(load_)),
      format(std::move(format_)),
      migrate(std::move(migrate_)) {}

base::Result<std::optional<Data>> providerImpl::Get() {
  // Absent and zero-length input both end as nothing to apply, before migrate or format run. A
  // load error returns before data is touched, so Description() still shows the bytes of the
  // previous call.
  base::Result<Bytes> raw = load();
  if (!raw.ok()) return raw.error();
  if (!*raw) {
    data.clear();
    return std::optional<Data>();
  }
  data = **raw;
  if (data.empty()) return std::optional<Data>();
  // Migration works on a copy, so Description() shows the bytes as loaded and not the migrated
  // text.
  std::string bytes = data;
  if (migrate) {
    base::Result<std::string> migrated = migrate(bytes);
    if (!migrated.ok()) return migrated.error();
    bytes = std::move(*migrated);
  }
  return format(bytes);
}

std::string providerImpl::Description() const {
  return base::Sprintf(" %s settings provider(path: %s) data: %#v", id, path,
                       std::vector<uint8_t>(data.begin(), data.end()));
}

// ---- user settings ----

UserSettings::UserSettings(std::string id_, std::string path_, MigrateFunc migrate_, std::vector<std::string> remove)
    : providerImpl(std::move(id_), path_, [path_] { return ReadIfExists(path_); }, nullptr, std::move(migrate_)) {
  format = [this, remove = std::move(remove)](std::string_view bytes) -> base::Result<std::optional<Data>> {
    base::Result<UserSettingsResult> r = FormatUserSettings(bytes);
    if (!r.ok()) return r.error();
    // The keys go after formatting, so a value that fails the checks still fails the whole file.
    // They are dropped without being added to the additional settings.
    for (const std::string& key : remove) r->Known.erase(key);
    {
      std::lock_guard lock(m_);
      additionalSettings = std::move(r->Additional);
    }
    Data out;
    for (auto& [k, v] : r->Known) out.emplace(k, std::move(v));
    return std::optional<Data>(std::move(out));
  };
}

std::map<std::string, Any> UserSettings::GetAdditionalSettings() const {
  std::lock_guard lock(m_);
  return additionalSettings;
}

std::unique_ptr<UserSettings> NewUserSettingsProvider(std::string id, std::string path, MigrateFunc migrate,
                                                      std::vector<std::string> remove_keys) {
  return std::make_unique<UserSettings>(std::move(id), std::move(path), std::move(migrate), std::move(remove_keys));
}

// ---- engine configurations ----

namespace {

// A missing or zero-length file gives no map.
base::Result<std::optional<Any>> readConfig(const std::string& path) {
  base::Result<Bytes> raw = ReadIfExists(path);
  if (!raw.ok()) return raw.error();
  if (!*raw || (*raw)->empty()) return std::optional<Any>();
  std::map<std::string, Any> decoded;
  // Decoding into a map makes any other top level an error: [1] is refused here and does not end
  // up under a configuration key.
  if (base::Error err = base::json::Unmarshal(**raw, decoded)) return err;
  Any object = Any::object();
  for (auto& [k, v] : decoded) object[k] = std::move(v);
  return std::optional<Any>(std::move(object));
}

// Reads back the document that the daemon load function assembles, so the tags must match the keys
// written there.
struct configs {
  std::optional<settings::Map> LinuxNorvakdConfiguration;
  std::optional<settings::Map> WindowsNorvakdConfiguration;
};
BOOST_DESCRIBE_STRUCT(configs, (), (LinuxNorvakdConfiguration, WindowsNorvakdConfiguration))
NORVAK_TAGS(configs, {"LinuxNorvakdConfiguration", R"(json:"linuxNorvakdConfiguration")"},
            {"WindowsNorvakdConfiguration", R"(json:"windowsNorvakdConfiguration")"})

}  // namespace

std::unique_ptr<Provider> NewDaemonConfigProvider(std::string linux_path, std::string windows_path) {
  // Both files are folded into one document because Get() passes a single run of bytes from load
  // to format. With just a Windows file of {"debug": true} the text is
  // {"windowsNorvakdConfiguration": {"debug": true}}. An error in either file fails the whole
  // load.
  LoadFunc load = [linux_path, windows_path]() -> base::Result<Bytes> {
    Any found = Any::object();
    for (auto [path, key] : {std::pair{&linux_path, "linuxNorvakdConfiguration"},
                             std::pair{&windows_path, "windowsNorvakdConfiguration"}}) {
      base::Result<std::optional<Any>> config = readConfig(*path);
      if (!config.ok()) return config.error();
      if (*config) found[key] = std::move(**config);
    }
    if (found.empty()) return Bytes();
    base::Result<std::string> text = base::json::Marshal(found);
    if (!text.ok()) return text.error();
    return Bytes(std::move(*text));
  };
  FormatFunc format = [](std::string_view bytes) -> base::Result<std::optional<Data>> {
    configs c;
    if (base::Error err = base::json::Unmarshal(bytes, c)) {
      return base::Errorf("unmarshalling daemon configs found on host from: %s", bytes);
    }
    Data out;
    if (c.LinuxNorvakdConfiguration) out.emplace("linuxNorvakdConfiguration", Any(*c.LinuxNorvakdConfiguration));
    if (c.WindowsNorvakdConfiguration) out.emplace("windowsNorvakdConfiguration", Any(*c.WindowsNorvakdConfiguration));
    if (out.empty()) return std::optional<Data>();
    return std::optional<Data>(std::move(out));
  };
  return std::make_unique<providerImpl>("daemon.json", linux_path, std::move(load), std::move(format));
}

// ---- allowed organisations ----

std::unique_ptr<Provider> NewRegistrySettingsProvider(std::string registry_json_path) {
  LoadFunc load = [registry_json_path]() -> base::Result<Bytes> {
    base::Result<std::vector<std::string>> orgs = accessmanagement::GetAllowedOrgs(registry_json_path);
    if (!orgs.ok()) return orgs.error();
    if (orgs->empty()) return Bytes();
    base::Result<std::string> text = base::json::Marshal(*orgs);
    if (!text.ok()) return text.error();
    return Bytes(std::move(*text));
  };
  FormatFunc format = [](std::string_view bytes) { return FormatRegistrySettings(std::string(bytes)); };
  return std::make_unique<providerImpl>("registry.json", registry_json_path, std::move(load), std::move(format));
}

// ---- relaxed administrator settings ----

std::unique_ptr<Provider> NewRelaxedAdminSettingsProvider(std::string path) {
  LoadFunc load = [path]() -> base::Result<Bytes> {
    auto exists = FileExists(path);
    if (!exists.ok()) return base::Errorf("checking if file exists at %s: %w", path, exists.error());
    if (!*exists) return Bytes();
    base::Result<std::string> data = jsonutil::ReadBytes(path);
    if (!data.ok()) return base::Errorf("reading file at %s: %w", path, data.error());
    // Checked here because Get() would take zero-length bytes as nothing to apply and hide the bad
    // file.
    if (data->empty()) {
      return base::Errorf("invalid file content, %s is empty, remove the file or ensure valid format", path);
    }
    return Bytes(std::move(*data));
  };
  return std::make_unique<providerImpl>("proxy-field-in-admin-settings.json", path, std::move(load),
                                        Always(FormatRelaxedSettingsFromAdminSettingsJSON));
}

// ---- default administrator policy ----

AdminDefaultProvider::AdminDefaultProvider()
    : providerImpl("default-admin", "", nullptr, nullptr) {
  // Applies under any login record; the call serves to hand the record to load, which takes no
  // arguments.
  shouldLoad = [this](const LoginSettings& login) {
    std::lock_guard lock(m_);
    current = login;
    return true;
  };
  load = [this]() -> base::Result<Bytes> {
    std::lock_guard lock(m_);
    const auto& keys = current.AdminOptionKeys;
    // Yields nothing when the administrator's keys include this one. Otherwise, with
    // EnableNorvakAI true, the document is {"enableNorvakAI": {"locked": false, "value": true}}.
    if (std::find(keys.begin(), keys.end(), "enableNorvakAI") != keys.end()) return Bytes();
    Any doc = {{"enableNorvakAI", {{"locked", false}, {"value", current.EnableNorvakAI}}}};
    base::Result<std::string> text = base::json::Marshal(doc);
    if (!text.ok()) return text.error();
    return Bytes(std::move(*text));
  };
  format = [](std::string_view bytes) -> base::Result<std::optional<Data>> {
    auto [data, err] = FormatDefaultAdminSettings(bytes);
    if (err) return err;
    return std::optional<Data>(std::move(data));
  };
}

std::unique_ptr<AdminDefaultProvider> NewAdminDefaultProvider() { return std::make_unique<AdminDefaultProvider>(); }

// ---- administrator policy ----

AdminProvider::AdminProvider(std::string path_, std::shared_ptr<CloudSource> cloud, base::Duration check_interval)
    : providerImpl("admin-settings.json", std::move(path_), nullptr, Always(FormatAdminSettings)),
      checkInterval(check_interval),
      cloudProvider(std::move(cloud)) {
  // The record is stored because Load() repeats these tests to choose between cloud and file.
  shouldLoad = [this](const LoginSettings& login) {
    std::lock_guard lock(m);
    current = login;
    return current.Logged || (cloudProvider && cloudProvider->ShouldLoad(current));
  };
  load = [this] { return Load(); };
}

AdminProvider::~AdminProvider() {
  // Cancelling comes first: the reload loop ends only when its context does, so the join below
  // would otherwise not return. The initial cancel does nothing, which covers a provider that was
  // never enabled.
  cancel();
  reporter_.Reset();
  tasks_.clear();  // joins
}

base::Result<Bytes> AdminProvider::Load() {
  std::lock_guard lock(m);
  // Cloud settings win over the file, but only if they format. The formatted result is a trial and
  // is thrown away, as Get() formats the returned bytes itself. A cloud load error or absent bytes
  // fall through without a log line.
  if (cloudProvider && cloudProvider->ShouldLoad(current)) {
    if (base::Result<Bytes> cloud = cloudProvider->Load(); cloud.ok() && *cloud) {
      base::Result<std::optional<Data>> formatted = cloudProvider->Format(**cloud);
      if (formatted.ok()) return cloud;
      Log().WithError(formatted.error()).Error("incorrect cloud data, fallback to admin settings, contact your administrator");
    }
  }
  if (!current.Logged) return Bytes();
  auto exists = FileExists(path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return Bytes();
  Log().Infof("read admin settings file: %s", path);
  base::Result<std::string> data = jsonutil::ReadBytes(path);
  if (!data.ok()) return data.error();
  return Bytes(std::move(*data));
}

void AdminProvider::Initialize(const base::Context& ctx, ReloadFunc reload, LockedRunner locked) {
  // Both callbacks are set before the reporter starts, since complianceReport() reads
  // underLoaderLock. Without reloadSettings, enable() would skip its immediate reload, so this
  // call belongs before CheckLoginSettings().
  reloadSettings = std::move(reload);
  underLoaderLock = std::move(locked);
  reporter_ = base::Follow<bool>("admin-settings-compliance-reporter", sendComplianceReport, ctx,
                                 [this](std::optional<bool> queued) {
                                   if (queued) complianceReport();
                                 });
}

void AdminProvider::CheckLoginSettings(const LoginSettings& login) {
  std::lock_guard lock(m);
  // Only a changed record has an effect. A new token or key list while already enabled just
  // replaces current and starts no second task.
  if (login == current) return;
  current = login;
  if (current.Logged) {
    if (!enabled.load()) enable();
  } else {
    disable();
  }
}

void AdminProvider::enable() {
  enabled.store(true);
  // A task that is still winding down stays in the list: destroying it joins, and it may be
  // waiting for m, which the caller holds.
  std::erase_if(tasks_, [](const base::Task& t) { return t.Finished(); });
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  cancel = stop;
  // The task keeps its own copy of the context, so a later enable() does not revive an old loop.
  // It waits before its first reload because the immediate one happens below.
  tasks_.emplace_back("admin-settings-reload", [this, ctx = ctx] {
    while (!ctx.WaitFor(checkInterval)) {
      if (!underLoaderLock) continue;
      underLoaderLock([&] {
        // A reload that waited for the loader while the provider was switched off does nothing.
        if (ctx.IsDone()) return false;
        std::lock_guard lock(m);
        return reload();
      });
    }
  });
  if (reloadSettings) reloadSettings(id);
  settingsApplied.store(true);
  queueReport();
}

// Runs with the loader's lock and m held. A change clears settingsApplied, and later unchanged
// reloads then queue no report until enable() sets it again.
bool AdminProvider::reload() {
  const bool changed = reloadSettings ? reloadSettings(id) : false;
  if (!changed && settingsApplied.load()) {
    Log().Info("loaded admin-settings match applied settings; will send compliance report (if enabled)");
    queueReport();
  } else {
    settingsApplied.store(false);
    Log().Info("loaded admin-settings don't match applied settings; won't sent compliance report");
  }
  return changed;
}

// Only signals the task and does not join it, since the caller holds m and the task may need m to
// finish.
void AdminProvider::disable() {
  enabled.store(false);
  settingsApplied.store(false);
  cancel();
}

// The channel holds one entry, so requests made while one is waiting merge into it. TrySend does
// not block, which matters because callers hold m.
void AdminProvider::queueReport() { sendComplianceReport.TrySend(true); }

void AdminProvider::complianceReport() {
  if (!underLoaderLock || !cloudProvider) return;
  underLoaderLock([&] {
    // m covers the check alone and is released before sending, so a slow report does not hold up
    // others on m. The false at the end tells the loader that no setting changed.
    bool should;
    {
      std::lock_guard lock(m);
      should = cloudProvider->ShouldLoad(current);
    }
    if (should) cloudProvider->sendComplianceReport();
    return false;
  });
}

std::unique_ptr<AdminProvider> NewAdminSettingsProvider(std::string path, std::shared_ptr<CloudSource> cloud,
                                                        base::Duration check_interval) {
  return std::make_unique<AdminProvider>(std::move(path), std::move(cloud), check_interval);
}

}  // namespace norvak::corehost::providers
