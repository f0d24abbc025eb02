#include "common/cmd/corehost/internal/settingsloader/settings/content.h"

#include <sched.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/sealcell/sealcell.h"
#include "common/cmd/corehost/internal/settingsloader/settings/internal.h"
#include "common/cmd/corehost/internal/settingsloader/settings/schema.h"
#include "common/pkg/paths/filepath.h"
#include "common/cmd/corehost/internal/installtype/installtype.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::settings {

namespace {

const SchemaEntry& EntryOf(std::string_view key) {
  std::optional<size_t> i = KeyIndex(key);
  if (!i) base::ThrowPanic(base::Sprintf("no settings key %q", key));
  return SchemaEntries()[*i];
}

int64_t AvailableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return 1;
}

}  // namespace

HostInfo CurrentHost(bool is_windows_home) {
  HostInfo host;
  host.IsWindowsHome = is_windows_home;
  host.Cpus = AvailableCpus();
  if (base::Result<std::string> local = paths::LocalAppData(); local.ok() && !local->empty()) {
    host.CustomWslDistroDir = paths::Join(*local, "wsl");
  }
  if (base::Result<std::string> admin = paths::ProgramData("NorvakDesktop", "admin-settings.json"); admin.ok()) {
    struct stat st;
    host.HasAdminOptions = ::stat(admin->c_str(), &st) == 0;
  }
  host.InstallType = installtype::GetInstallationType();
  host.VMDir = [] { return paths::VMDir(); };
  host.IsolationSupported = [](bool wsl_engine_enabled) -> base::Result<bool> {
    return engines::sealcell::NewSealcell(windows::wslversion::NewWSLVersion())
        ->IsSupportedOnHost(base::Context::Background(), wsl_engine_enabled);
  };
  return host;
}

std::unique_ptr<SettingsStore> New(const Data* startup, HostInfo host) {
  return std::make_unique<content>(startup, std::move(host));
}

content::content(const Data* startup, HostInfo host) : host_(std::move(host)), members_(SchemaEntries().size()) {
  for (size_t i = 0; i < SchemaEntries().size(); ++i) {
    const SchemaEntry& e = SchemaEntries()[i];
    if (e.Default) SetDefault(e.Key, Any::parse(e.Default));
  }
  SetDefault("Cpus", host_.Cpus);
  SetDefault("CustomWslDistroDir", host_.CustomWslDistroDir);
  SetDefault("hasAdminOptions", host_.HasAdminOptions);
  SetDefault("installType", host_.InstallType).Readonly = true;
  defaultPlatformSpecificContent();
  member("FilesharingDirectories")->AllowedValuesFilter = AllowedFilesharingDirectoriesFilter;
  if (!startup) return;
  // A constructor has no error to return; the store keeps what did apply, and a value the
  // startup settings could not set must still be seen.
  if (base::Error err = Override(*startup, "startupSettings").second) {
    Log().Errorf("applying the startup settings: %v", err);
  }
}

// The schema's literal defaults already hold the Windows values; what is left depends on the
// edition.
void content::defaultPlatformSpecificContent() {
  const bool home = host_.IsWindowsHome;
  SetDefault("noWindowsContainers", home).Readonly = home;
  member("WslEngineEnabled")->Readonly = home;
  if (home) SetDefault("WslPreconditionMessage", "Windows Home can only run the WSL 2 backend");
}

setting& content::SetDefault(std::string_view key, Any value) {
  const SchemaEntry& e = EntryOf(key);
  setting s(e.Type);
  // Value and default are separate copies: editing one never shows in the other.
  s.Value = value;
  s.DefaultValue = std::move(value);
  s.Source = "defaults";
  s.Description = e.Description ? e.Description : "";
  std::optional<setting>& slot = members_[*KeyIndex(key)];
  slot = std::move(s);
  return *slot;
}

setting* content::member(std::string_view key) {
  std::optional<size_t> i = KeyIndex(key);
  if (!i || !members_[*i]) return nullptr;
  return &*members_[*i];
}

const setting* content::Find(std::string_view key) const {
  std::optional<size_t> i = KeyIndex(key);
  if (!i || !members_[*i]) return nullptr;
  return &*members_[*i];
}

base::Error content::Initialize() {
  std::vector<base::Error> errs;
  std::string folder;
  if (base::Result<std::string> dir = host_.VMDir ? host_.VMDir() : base::Result<std::string>(std::string());
      !dir.ok()) {
    errs.push_back(Errors().Wrap(dir.error(), "getting default data folder"));
  } else {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(*dir, ec);
    if (ec) {
      errs.push_back(Errors().Wrap(base::Error::New(ec.message()), "getting absolute path for default data folder"));
    } else {
      folder = abs.lexically_normal().string();
    }
  }
  const setting* wsl = member("WslEngineEnabled");
  const bool wsl_enabled = wsl && wsl->Value.get<bool>();
  bool supported = false;
  if (host_.IsolationSupported) {
    base::Result<bool> r = host_.IsolationSupported(wsl_enabled);
    if (r.ok()) {
      supported = *r;
    } else {
      errs.push_back(Errors().Wrap(r.error(), "checking if SEALCELL is supported on the host"));
    }
  }
  SetDefault("DataFolder", folder);
  SetDefault("MemoryMiB", int64_t{2048});
  SetDefault("isSealcellSupportedOnHost", supported);
  return base::Join(std::move(errs));
}

std::map<std::string, Any> content::AsMap(const std::vector<std::string>& keys) const {
  std::map<std::string, Any> out;
  for (size_t i = 0; i < members_.size(); ++i) {
    const std::string_view key = SchemaEntries()[i].Key;
    if (!keys.empty() &&
        std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return base::EqualFold(k, key); })) {
      continue;
    }
    if (members_[i]) out.emplace(key, members_[i]->Value);
  }
  return out;
}

std::map<std::string, Any> content::PublicSettings() const {
  std::map<std::string, Any> out;
  for (size_t i = 0; i < members_.size(); ++i) {
    const std::string_view key = SchemaEntries()[i].Key;
    if (IsPrivateKey(key) || !members_[i]) continue;
    if (members_[i]->Source == "defaults" && key != "SettingsVersion" && key != "AutoStart") continue;
    out.emplace(key, members_[i]->Value);
  }
  return out;
}

std::map<std::string, lockable> content::asLockableMap() const {
  std::map<std::string, lockable> out;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]) out.emplace(SchemaEntries()[i].Key, members_[i]->AsNonTypedLockable());
  }
  return out;
}

std::map<std::string, ValueType> content::GetAllowedSettingsMap() const {
  std::map<std::string, ValueType> out;
  for (const KeyInfo& k : Schema()) out.emplace(k.Key, k.Type);
  return out;
}

base::Result<std::string> content::MarshalJSON() const { return base::json::Marshal(AsMap({})); }

}  // namespace norvak::corehost::settings
