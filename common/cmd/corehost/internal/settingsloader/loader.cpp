/*
 * Merges the settings of an ordered list of providers into one store and writes the result to the
 * settings file and the two engine configurations. The constructor only builds the store and the
 * providers; Initialize must follow, and loads them in list order. Later changes come through
 * Update or through runLocked, which the administrator provider is given: both copy the store,
 * apply the change, save, and put the copy back when the save fails. One mutex covers the store
 * and the provider list, and the update callback runs after it is released.
 */
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/deprecated/migrations/migrations.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/cmd/corehost/internal/settingsloader/migrations/migrations.h"
#include "common/cmd/corehost/internal/settingsloader/settings/content.h"
#include "common/cmd/corehost/internal/settingsloader/state_line.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "platform/beneath.h"
#include "platform/filepath.h"

namespace norvak::corehost::settingsloader {

namespace {

// The static is built on first use, so logging does not depend on the order in which globals are
// initialized.
const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("settingsloader");
  return log;
}

constexpr mode_t kFileMode = 0644;

// Every failed lookup is joined into err and leaves its path empty. Initialize returns that error
// before it loads anything.
struct Paths {
  std::string settingsFile, linuxDaemonConfig, windowsDaemonConfig, installSettings, registryJSON, adminSettings;
  base::Error err;
};

Paths WorkOutPaths() {
  Paths p;
  std::vector<base::Error> errs;
  if (base::Result<std::string> roaming = paths::AppData(); roaming.ok()) {
    p.settingsFile = paths::Join(*roaming, "settings-store.json");
  } else {
    errs.push_back(roaming.error());
  }
  p.linuxDaemonConfig = paths::Home(".norvak", "daemon.json");
  p.windowsDaemonConfig = paths::Home(".norvak", "windows-daemon.json");
  for (auto [target, name] : {std::pair{&p.installSettings, "install-settings.json"},
                              std::pair{&p.registryJSON, "registry.json"},
                              std::pair{&p.adminSettings, "admin-settings.json"}}) {
    if (base::Result<std::string> machine = paths::ProgramData("NorvakDesktop", name); machine.ok()) {
      *target = *machine;
    } else {
      errs.push_back(machine.error());
    }
  }
  p.err = base::Join(std::move(errs));
  return p;
}

// The store is written through a symbolic link only to a place inside its own folder: a link
// planted there must not turn a settings save into a rewrite of some other file of the user.
base::Error CheckStaysInFolder(const std::string& file) {
  const std::string dir = platform::Dir(file), name = platform::Base(file);
  // O_PATH gives a handle that serves only as the anchor for resolving the name; nothing is read
  // through it.
  int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return {};  // the writer reports the missing folder
  int fd = platform::OpenBeneath(dirfd, name, O_PATH);
  // errno is saved before the closes below, which may overwrite it.
  int code = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  ::close(dirfd);
  if (code == EXDEV) {
    return base::Errorf("refusing to write %s: it is a symbolic link that leads out of %s", file, dir);
  }
  // EAGAIN leaves open where the name leads, so it counts as a failure. Other codes pass: ENOENT,
  // for example, is normal before the first save.
  if (code == EAGAIN) return base::PathErrno("resolve", file, code);
  return {};
}

// The settings store's proxy addresses without their credentials, which go to the credential
// store instead: the settings hold no secrets, and the store's format refuses an address with
// them, which ended the start. `helper` is the store's name unless the content names one.
// Content that is no JSON object, or holds no such address, comes back unchanged.
base::Result<std::string> moveProxyCredentials(std::string_view data, std::string helper,
                                               const decltype(Options::StoreProxyCredentials)& keep) {
  std::map<std::string, base::json::Any> doc;
  if (base::json::Unmarshal(data, doc)) return std::string(data);
  std::vector<std::pair<std::string, std::string>> carrying;  // key, address
  for (const auto& [key, value] : doc) {
    const std::string lower = base::ToLower(key);
    // The helper is used only after the loop, so it does not matter whether its key sorts before
    // or after the proxy keys.
    if (lower == "credentialhelper" && value.is_string() && !value.get<std::string>().empty()) {
      helper = value.get<std::string>();
    }
    if ((lower != "overrideproxyhttp" && lower != "overrideproxyhttps") || !value.is_string()) continue;
    std::string address(base::TrimSpace(value.get<std::string>()));
    if (address.empty()) continue;
    if (!base::HasPrefix(address, "http://") && !base::HasPrefix(address, "https://") &&
        !base::HasPrefix(address, "socks5://")) {
      address.insert(0, "http://");
    }
    if (auto u = base::ParseURL(address); u.ok() && u->User) carrying.emplace_back(key, value.get<std::string>());
  }
  if (carrying.empty()) return std::string(data);
  std::vector<std::string> addresses;
  for (const auto& [key, address] : carrying) addresses.push_back(address);
  Log().Info("moving the credentials of proxy addresses in settings to the credential store");
  base::Error stored = keep ? keep(addresses, helper) : base::Error::New("no credential store available");
  if (stored) {
    // The proxy asks for them again when it needs them; the start goes on either way.
    Log().Warnf("storing proxy credentials: %s; the proxy is used without them",
                obfuscate::ObfuscateString(stored.Message()));
  }
  // Runs whether or not storing worked, so the returned text does not keep the credentials. If an
  // address cannot be cleaned, the caller gets an error instead of the original content.
  for (const auto& [key, address] : carrying) {
    auto clean = deprecated::migrations::ObfuscateProxyCredentials(address);
    if (!clean.ok()) return base::Wrap(clean.error(), "removing proxy credentials from settings");
    doc[key] = *clean;
  }
  return base::json::Marshal(doc);
}

settings::Data ToData(const Values& values) {
  settings::Data out;
  for (const auto& [k, v] : values) out.emplace(k, settings::Entry(v));
  return out;
}

// Locking rule for the private methods: runLocked and loadSettings take m themselves, the others
// expect it to be held. m is not recursive, so a helper that runs under it must not call a public
// method that locks, such as Get or Update.
class SettingsLoaderImpl final : public SettingsLoader {
 public:
  SettingsLoaderImpl(const settings::Data* startup, settings::HostInfo host, Options options)
      : paths_(WorkOutPaths()), store(std::make_unique<settings::content>(startup, std::move(host))) {
    // The closure takes its own copy of StoreProxyCredentials because options ends with the
    // constructor, while the provider calls this later. Capturing this is fine as long as the
    // destructor destroys the providers before the store.
    auto migrate = [this, keep = options.StoreProxyCredentials](std::string_view data) -> base::Result<std::string> {
      base::Result<std::string> migrated = migrations::Migrate(data);
      if (!migrated.ok()) return migrated;
      // Read under the loader's lock, after install-settings.json has had its say.
      const settings::setting* helper = store->Find("CredentialHelper");
      return moveProxyCredentials(*migrated, helper && helper->Value.is_string() ? helper->Value.get<std::string>() : "",
                                  keep);
    };
    auto user = providers::NewUserSettingsProvider("settings-store.json", paths_.settingsFile, std::move(migrate),
                                                   {"noWindowsContainers", "alwaysRunService"});
    // A cloud source given by the caller wins. This has to come before the administrator provider
    // is made, which receives options.Cloud.
    if (!options.Cloud && options.HTTPClient) {
      // Every cloud call runs under this loader's lock, so the stage is read without taking it.
      options.Cloud = providers::NewCloudProvider(
          options.AdminServiceID,
          [this] {
            const settings::setting* stage = store->Find("stage");
            return stage && stage->Value == true;
          },
          options.HTTPClient, options.CloudEndpoints, options.Signer);
    }
    auto admin = providers::NewAdminSettingsProvider(paths_.adminSettings, options.Cloud, options.AdminCheckInterval);
    auto defaults = providers::NewAdminDefaultProvider();
    // The raw pointers are taken before the owners move into the list. Moving a unique_ptr leaves
    // the object where it is, so they stay valid when Initialize later moves providers between
    // lists.
    userSettings = user.get();
    adminProvider = admin.get();
    afterState_->admin = adminProvider;
    defaultAdmin = defaults.get();
    // List order is load order. install-settings.json must come before the user's file, whose
    // migration looks up CredentialHelper in the store, and a reload of one provider also reads
    // those listed after it.
    providers.push_back(providers::NewUserSettingsProvider("install-settings.json", paths_.installSettings, nullptr, {}));
    providers.push_back(std::move(user));
    providers.push_back(providers::NewDaemonConfigProvider(paths_.linuxDaemonConfig, paths_.windowsDaemonConfig));
    providers.push_back(providers::NewRegistrySettingsProvider(paths_.registryJSON));
    providers.push_back(providers::NewRelaxedAdminSettingsProvider(paths_.adminSettings));
    providers.push_back(std::move(admin));
    providers.push_back(std::move(defaults));
  }

  ~SettingsLoaderImpl() override {
    {
      // Taking mu waits for a context callback that is already using the administrator provider;
      // one that starts later finds null and does nothing. Only after this may the providers be
      // destroyed.
      std::lock_guard lock(afterState_->mu);
      afterState_->admin = nullptr;
    }
    if (stopAfterFunc_) stopAfterFunc_();
    // The providers' tasks take this loader's lock: they end before the rest of it goes.
    providers.clear();
    droppedProviders_.clear();
  }

  void Get(RecordRef& record) override {
    std::lock_guard lock(m);
    Fill(record, false);
  }

  std::map<std::string, ValueType> GetAllowedSettingsMap() override { return store->GetAllowedSettingsMap(); }

  void GetDefaults(RecordRef& record) override {
    std::lock_guard lock(m);
    Fill(record, true);
  }

  Values GetSettings() override {
    std::lock_guard lock(m);
    return store->AsMap({});
  }

  base::Error Initialize(const base::Context& ctx) override {
    if (paths_.err) return base::Wrap(paths_.err, "initializing settings");
    {
      std::lock_guard lock(m);
      if (base::Error err = store->Initialize()) return base::Wrap(err, "initializing settings");
    }
    // The provider's own tasks work through these two callbacks. The second takes m, saves and
    // notifies; the first merges into the store and expects m to be held, so a task has to call it
    // from inside the second.
    adminProvider->Initialize(
        ctx, [this](const std::string& id) { return reloadSettingsFromProvider(id); },
        [this](const std::function<bool()>& fn) { runLocked(fn); });
    // The end of the backend's context switches the administrator provider off, unless this
    // loader has gone first.
    stopAfterFunc_ = base::AfterFunc(ctx, [state = afterState_] {
      std::lock_guard lock(state->mu);
      if (state->admin) state->admin->CheckLoginSettings({});
    });
    // loadSettings locks m itself, so the lock for the regrouping below is taken only afterwards.
    if (base::Error err = loadSettings()) return base::Wrap(err, "loading settings from providers");
    std::lock_guard lock(m);
    std::vector<std::unique_ptr<providers::Provider>> kept;
    for (auto& p : providers) {
      const std::string id = p->Id();
      // These four are read only during the load above. The others stay listed because
      // reapplyAdminProviders and reloadSettingsFromProvider walk the list again later.
      if (id == "settings-store.json" || id == "install-settings.json" || id == "daemon.json" ||
          id == "proxy-field-in-admin-settings.json") {
        droppedProviders_.push_back(std::move(p));  // userSettings stays reachable for saves
      } else {
        kept.push_back(std::move(p));
      }
    }
    providers = std::move(kept);
    return {};
  }

  void RegisterUpdateCallback(std::function<void()> callback) override { notify = std::move(callback); }

  base::Error Update(const Values& values, std::string_view name) override {
    const std::string source = base::Sprintf("%s-%s", "user", name);
    {
      std::unique_lock lock(m);
      // An empty change set returns here, so it neither saves nor calls the update callback.
      if (values.empty()) return {};
      // An update applies whole or not at all: memory, files and views keep agreeing.
      settings::content before = *store;
      // Only the error of the returned pair counts here: an update that sets a key to the value it
      // already has is still saved and notified.
      if (base::Error err = store->Override(ToData(values), source).second) {
        *store = std::move(before);
        return base::Wrap(err, "overriding settings");
      }
      // Comes before the save because the new values may change what Login returns, and with it
      // whether the default policy applies. What that policy sets is then written in the same
      // save.
      reapplyAdminProviders();
      if (base::Error err = commit(std::move(before))) return err;
    }
    // Called without m, so the callback may call Get or GetSettings without deadlocking.
    if (notify) notify();
    return {};
  }

 private:
  void Fill(RecordRef& record, bool defaults) const {
    for (size_t i = 0; i < record.FieldCount(); ++i) {
      // A field whose name matches no setting keeps what the caller put there. The lock flag is
      // the current one even when default values are asked for.
      if (const settings::setting* s = store->Find(record.FieldName(i))) {
        record.SetField(i, defaults ? s->DefaultValue : s->Value, s->Locked);
      }
    }
  }

  // Built from the store on each call, so during a load every provider is judged by what the
  // earlier ones have already set.
  providers::LoginSettings Login() const {
    providers::LoginSettings login;
    settings::Get(*store, login);
    return login;
  }

  // Called with m held.
  void reapplyAdminProviders() {
    // The administrator provider is only told the login settings here, while the default policy is
    // merged at once. Failures are logged and do not undo the update that led here.
    for (auto& p : providers) {
      if (p.get() == adminProvider) {
        adminProvider->CheckLoginSettings(Login());
      } else if (p.get() == defaultAdmin && defaultAdmin->ShouldLoad(Login())) {
        base::Result<std::optional<settings::Data>> data = defaultAdmin->Get();
        if (!data.ok()) {
          Log().Warnf("error retrieving settings from %s: %v", defaultAdmin->Description(), data.error());
        } else if (*data) {
          if (base::Error err = store->Override(**data, "default-admin").second) {
            Log().Warnf("error overriding settings from %s: %v", defaultAdmin->Description(), err);
          }
        }
      }
    }
  }

  // Saves the changed store; when the save fails the store and the files go back to before.
  // Called with m held.
  base::Error commit(settings::content before) {
    // The save writes several files and can fail after some have changed, so the second save puts
    // those back too. The caller must take its copy before touching the store, and gets the first
    // error even if restoring fails as well.
    base::Error err = saveToFile();
    if (!err) return {};
    *store = std::move(before);
    if (base::Error restore = saveToFile()) Log().Warnf("restoring settings files after a failed save: %v", restore);
    return err;
  }

  // Runs fn under the lock for another task; a change is saved and notified like an update.
  void runLocked(const std::function<bool()>& fn) {
    {
      std::lock_guard lock(m);
      settings::content before = *store;
      // False means that nothing changed: no save and no callback.
      if (!fn()) return;
      if (base::Error err = commit(std::move(before))) {
        Log().Warnf("saving reloaded settings: %v", err);
        return;
      }
    }
    if (notify) notify();
  }

  base::Error loadSettings() {
    std::lock_guard lock(m);
    std::vector<base::Error> errs;
    for (auto& p : providers) {
      Log().Infof("loading settings from %s provider", p->Id());
      if (!p->ShouldLoad(Login())) {
        Log().Infof("skipping %s provider, conditions not met", p->Id());
        continue;
      }
      base::Result<std::optional<settings::Data>> data = p->Get();
      // A provider that cannot be read ends the load at once, with nothing saved. An Override
      // error is only collected: the remaining providers still load and the files are saved, but
      // Initialize fails in the end.
      if (!data.ok()) return base::Errorf("formatting %s: %w", p->Id(), data.error());
      if (!*data) continue;
      // A successful Override adds an empty error, so Join must ignore those for a load without
      // errors to succeed.
      errs.push_back(store->Override(**data, p->Id()).second);
    }
    if (base::Error err = saveToFile()) errs.push_back(base::Wrap(err, "saving settings to file"));
    return base::Join(std::move(errs));
  }

  // Called with m held (from a loader operation, or through runLocked).
  bool reloadSettingsFromProvider(const std::string& id) {
    Log().Info("reloading admin-settings ...");
    bool changed = false;
    bool from_here = false;
    for (auto& p : providers) {
      // Reads the named provider again and then each one after it, so that their settings are
      // applied on top in the usual order. With a list of A, B, C and the id of B, that is B and
      // C; an unknown id reads nothing and returns false.
      if (p->Id() == id) from_here = true;
      if (!from_here) continue;
      if (!p->ShouldLoad(Login())) {
        Log().Infof("skipping %s provider, conditions not met", p->Id());
        continue;
      }
      base::Result<std::optional<settings::Data>> data = p->Get();
      // Unlike the first load, a failure here is logged and skipped, and the store keeps the
      // values it had from that provider.
      if (!data.ok()) {
        Log().Warnf("retrieving settings from %s: %v", p->Id(), data.error());
        continue;
      }
      if (!*data) continue;
      auto [c, err] = store->Override(**data, p->Id());
      if (err) Log().Warnf("overriding settings from %s: %v", p->Id(), err);
      changed = changed || c;
    }
    Log().Info("reloading admin-settings done.");
    return changed;
  }

  base::Error saveToFile() {
    std::vector<base::Error> errs;
    // Errors are collected instead of returned at once, so a failure on one file does not keep the
    // others from being written.
    for (auto [key, path] : {std::pair{"linuxNorvakdConfiguration", &paths_.linuxDaemonConfig},
                             std::pair{"windowsNorvakdConfiguration", &paths_.windowsDaemonConfig}}) {
      const settings::setting* s = store->Find(key);
      errs.push_back(jsonutil::WriteFileIfChanged(*path, s ? s->Value : base::json::Any(), kFileMode));
    }
    std::map<std::string, base::json::Any> public_settings = store->PublicSettings();
    // On a shared key the user provider's additional setting replaces the store's value in the
    // file.
    for (auto& [k, v] : userSettings->GetAdditionalSettings()) public_settings.insert_or_assign(k, v);
    // Checked again on each save, since the link may have appeared after the last one; a refusal
    // skips the write.
    base::Error err = CheckStaysInFolder(paths_.settingsFile);
    if (!err) err = jsonutil::WriteFileIfChanged(paths_.settingsFile, public_settings, kFileMode);
    if (err) errs.push_back(base::Wrap(err, "writing settings"));
    Log().Infof("settings store state: %s", stateLine_.Text(store->AsMap({})));
    return base::Join(std::move(errs));
  }

  Paths paths_;
  std::mutex m;  // guards the store and the provider list
  std::unique_ptr<settings::content> store;
  StateLine stateLine_;  // with m held
  std::vector<std::unique_ptr<providers::Provider>> providers;
  std::vector<std::unique_ptr<providers::Provider>> droppedProviders_;
  providers::UserSettings* userSettings = nullptr;
  providers::AdminProvider* adminProvider = nullptr;
  providers::AdminDefaultProvider* defaultAdmin = nullptr;
  std::function<void()> notify;
  // Shared between the loader and the context callback. The callback holds its own reference, so
  // it can still lock mu and see the null pointer when the loader is already gone.
  struct AfterState {
    std::mutex mu;
    providers::AdminProvider* admin = nullptr;
  };
  std::shared_ptr<AfterState> afterState_ = std::make_shared<AfterState>();
  base::AfterFuncRegistration stopAfterFunc_;
};

}  // namespace

std::shared_ptr<SettingsLoader> New(const settings::Data* startup, settings::HostInfo host, Options options) {
  return std::make_shared<SettingsLoaderImpl>(startup, std::move(host), std::move(options));
}

}  // namespace norvak::corehost::settingsloader
