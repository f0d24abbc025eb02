#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/proxy.h"

#include <filesystem>

#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/errors.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/kubeconfig.h"
#include "common/pkg/paths/paths.h"
#include "platform/env.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

const base::Error& ErrEnableCrossDistroMount() {
  static const base::Error e = errs().New("enable cross-distro mount");
  return e;
}

const base::Error& ErrSetupGroups() {
  static const base::Error e = errs().New("setup groups");
  return e;
}

std::string GetHostMountedPath(std::string_view windowsPath) {
  std::string out = base::ReplaceAll(windowsPath, "\\", "/");
  if (size_t colon = out.find(':'); colon != std::string::npos) out.erase(colon, 1);
  if (out.empty()) return out;
  auto [r, size] = base::DecodeRune(out);
  std::string first;
  base::AppendRune(first, base::ToLowerRune(r));
  return first + out.substr(size);
}

base::Result<std::vector<std::string>> listModulesToSync(const std::string& modulesDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(modulesDir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return errs().Wrap(errs().Wrap(base::PathErrno("open", modulesDir, ec.value()), "reading modules directory"),
                             "retrieving modules to sync");
  for (auto& e : it) {
    std::error_code dirErr;
    if (!e.is_directory(dirErr)) continue;
    std::string name = e.path().filename();
    if (fs::exists(fs::path(modulesDir) / "cli-plugins-wsl" / ("norvak-" + name), dirErr)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

constexpr const char* kConfigPath = "~/.norvak/config.json";
constexpr const char* kDesktopStore = "desktop.exe";
constexpr auto kCleanupTimeout = std::chrono::seconds(20);

// Each line written becomes an information entry of the component's log.
class logLines : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    pending_.append(p);
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      Log().Info(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return {p.size(), {}};
  }

 private:
  std::mutex mu_;
  std::string pending_;
};

// A value as the log shows it: a text as it is, anything else as JSON.
std::string valueText(const base::json::Any& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A path under the default user's home: "~/" outside the quotes, for the shell to expand.
std::string homePath(std::string_view rest) { return "~/" + shellQuote(rest); }

// Written whole or not at all, readable by its owner alone: the file may hold secrets.
std::string atomicWriteScript(std::string_view dir, std::string_view name) {
  std::string target = homePath(std::string(dir) + "/" + std::string(name));
  std::string temp = homePath(std::string(dir) + "/." + std::string(name) + ".norvak-tmp");
  return "umask 077 && mkdir -p " + homePath(dir) + " && cat - > " + temp + " && mv -f " + temp + " " + target;
}

class distroProxy final : public DistroProxy {
 public:
  distroProxy(std::string name, std::shared_ptr<DistroRunner> runner, CrossDistroClientFactory factory,
              PathGetter resources)
      : distroName(std::move(name)),
        distroRunner(std::move(runner)),
        createCrossDistroClient(std::move(factory)),
        getResourcesDir(std::move(resources)) {}

  std::string DistroName() const override { return distroName; }

  void WithCrossDistroClientGetter(CrossDistroClientFactory factory) override {
    std::lock_guard l(mu_);
    createCrossDistroClient = std::move(factory);
  }
  void WithCrossDistroMounts(bool on) override {
    std::lock_guard l(mu_);
    enableCrossDistroMounts = on;
  }
  void WithContainerIsolation(bool on) override {
    std::lock_guard l(mu_);
    useSealcell = on;
  }
  void WithKubeSystemContainers(bool on) override {
    std::lock_guard l(mu_);
    showKubeSystemContainers = on;
  }
  void WithNotifyOnStarted(Signal n) override {
    std::lock_guard l(mu_);
    notify = std::move(n);
  }
  void WithPkiFolder(std::string folder) override {
    std::lock_guard l(mu_);
    pkiFolder = std::move(folder);
  }
  void WithResourcesDirGetter(PathGetter getter) override {
    std::lock_guard l(mu_);
    getResourcesDir = std::move(getter);
  }

  base::Error Run(const base::Context& ctx) override {
    struct CloseRunner {
      DistroRunner* r;
      ~CloseRunner() { r->Close(); }
    } closeRunner{distroRunner.get()};
    bool crossMounts, kubeSystem, isolation;
    Signal started;
    PathGetter resources;
    CrossDistroClientFactory clients;
    {
      std::lock_guard l(mu_);
      crossMounts = enableCrossDistroMounts;
      kubeSystem = showKubeSystemContainers;
      isolation = useSealcell;
      started = notify;
      resources = getResourcesDir;
      clients = createCrossDistroClient;
    }
    Log().Info("start wsl integration for distro " + distroName);

    if (auto err = distroRunner->WslShRun(ctx, "mkdir -p ~/.norvak/run")) {
      return errs().Wrapf(err, "creating ~/.norvak/run directory in %v distro", distroName);
    }
    if (auto err = enableCredsStore(ctx)) return errs().Wrapf(err, "configuring norvak in %v", distroName);
    if (auto err = distroRunner->EnsureNorvakGroupSetup(ctx)) {
      return errs().Join({ErrSetupGroups(), errs().Wrapf(err, "setting up norvak user group in %v distro", distroName)});
    }
    if (auto err = distroRunner->SyncWSLContextStore(ctx)) {
      Log().Warnf("syncing context store in %v distro: %v", distroName, err);
    }
    if (auto err = distroRunner->SyncHomeSubdir(ctx, ".aws")) Log().Warnf("syncing ~/.aws in %v distro: %v", distroName, err);
    if (auto err = distroRunner->SyncHomeSubdir(ctx, ".azure")) {
      Log().Warnf("syncing ~/.azure in %v distro: %v", distroName, err);
    }
    if (auto err = distroRunner->SyncFile(ctx, paths::Home(".norvak", "features.json"), "~/.norvak/features.json")) {
      Log().Warnf("syncing ~/.norvak/features.json in %v distro: %v", distroName, err);
    }
    auto home = distroRunner->GetHomeDirectory(ctx);
    if (!home.ok()) return errs().Wrapf(home.error(), "retrieving homedir for %v distro", distroName);
    std::optional<IniDoc> conf;
    if (crossMounts) conf = distroRunner->LoadWslConf(ctx);
    if (auto err = distroRunner->KillWslCliAPIServer(ctx, *home)) {
      Log().Warnf("Unable to terminate previous CLI API Server: %v", err);
    }
    if (auto err = distroRunner->CleanupWslCliAPIServer(ctx, *home)) {
      Log().Warnf("cleaning up previous CLI API Server files: %v", err);
    }

    ExitQueue exits;
    if (!platform::LookupEnv("DEVHOME").has_value()) {
      Log().Infof("Starting WSL Distro proxy in %s", distroName);
      auto dir = resources ? resources() : base::Result<std::string>(errs().New("no resources folder getter"));
      if (!dir.ok()) return errs().Wrap(dir.error(), "retrieving resources path");
      auto q = distroRunner->RunWslDistroProxy(ctx, *dir, std::make_shared<logLines>(), std::make_shared<logLines>(),
                                               kubeSystem, isolation);
      if (!q.ok()) return errs().Wrapf(q.error(), "running wsl distro proxy in %v distro", distroName);
      exits = *q;
      if (crossMounts) {
        if (auto err = distroRunner->EnableCrossDistroMount(ctx, *conf, clients())) {
          return errs().Join({ErrEnableCrossDistroMount(), errs().Wrap(err, "setting up cross distro mounts")});
        }
      }
    }
    if (auto err = distroRunner->RunWslCliAPIServer(ctx, *home)) Log().Warnf("Unable to start cli api server: %s", err);
    // Never waits: only the first signal is read, and a later run must not be held by it.
    if (started) started->TrySend(true);

    base::Error result;
    if (exits) {
      base::Select(ctx, {base::SelectCase::Recv<base::Error>(*exits, [&](std::optional<base::Error> v) {
                           if (v && *v) result = errs().Wrapf(*v, "wsl distro proxy in %v distro has exited with an error", distroName);
                           Log().Info("guestlink proxy has exited");
                         })});
    } else {
      ctx.Wait();
    }
    if (ctx.IsDone() && !result) Log().Info("context cancelled, exiting wsl integration for distro " + distroName);
    cleanup(*home);
    return result;
  }

  base::Error KillLeaked(const base::Context& ctx) override {
    Log().Info("kill leaked integration processes for distro " + distroName);
    return errs().Wrap(distroRunner->CleanUpLeakedDistroProxies(ctx, std::make_shared<logLines>(),
                                                                std::make_shared<logLines>()),
                       "killing leaked distro proxy processes");
  }

  base::Error UpdateKubeconfig(const base::Context& ctx) override {
    std::string folder;
    {
      std::lock_guard l(mu_);
      folder = pkiFolder;
    }
    Log().Info("update kube config for distro " + distroName);
    if (auto err = distroRunner->WslShRun(ctx, "mkdir -p ~/.kube")) {
      return errs().Wrap(err, "unable to create ~/.kube directory");
    }
    auto [existing, readErr] = distroRunner->WslShOuput(ctx, "cat ~/.kube/config");
    if (readErr) existing.clear();
    auto text = updateKubeconfig(existing, folder, base::Now());
    if (!text.ok()) return text.error();
    if (auto err = distroRunner->WslShWithStdin(ctx, atomicWriteScript(".kube", "config"), *text)) {
      return errs().Wrap(err, "failed to write kubeconfig file");
    }
    return {};
  }

  base::Error SyncDesktopModules(const base::Context& ctx) override {
    std::string modulesDir = paths::Home(".norvak", "modules");
    auto modules = listModulesToSync(modulesDir);
    if (!modules.ok()) return modules.error();
    auto root = distroRunner->GetAutomountRoot(ctx);
    if (!root.ok()) return errs().Wrap(root.error(), "retrieving mount root folder");
    std::string pluginDir = (std::filesystem::path(modulesDir) / "cli-plugins-wsl").string();
    // Joined as text: the mounted form of a path may itself begin with a slash.
    std::string wslPluginDir =
        std::filesystem::path(*root + "/" + GetHostMountedPath(pluginDir)).lexically_normal().string();
    if (!modules->empty()) {
      if (auto err = distroRunner->WslShRun(ctx, "mkdir -p ~/.norvak/cli-plugins")) {
        return errs().Wrap(err, "creating ~/.norvak/cli-plugins directory");
      }
    }
    for (const std::string& m : *modules) {
      Log().Info("syncing cli plugin " + m + " in " + distroName);
      std::string link = homePath(".norvak/cli-plugins/norvak-" + m);
      if (!distroRunner->WslShRun(ctx, "ls -al " + link)) continue;  // in place: left alone
      std::string target = wslPluginDir + "/norvak-" + m;
      if (auto err = distroRunner->WslShRun(ctx, "ln -s " + shellQuote(target) + " ~/.norvak/cli-plugins")) {
        return errs().Wrapf(err, "linking %v to %v", target, "~/.norvak/cli-plugins");
      }
    }
    auto [listing, err] = distroRunner->WslShOuput(ctx, "ls  ~/.norvak/cli-plugins");
    if (err) return errs().Wrap(err, "retrieving cli plugins list");
    for (const std::string& raw : base::Split(base::TrimSpace(listing), "\n")) {
      if (!base::Contains(raw, "norvak-")) continue;
      std::string entry(base::TrimSpace(raw));
      std::string module(base::TrimPrefix(entry, "norvak-"));
      std::string path = homePath(".norvak/cli-plugins/" + entry);
      auto [long_listing, lerr] = distroRunner->WslShOuput(ctx, "ls -l " + path);
      if (lerr) return errs().Wrap(lerr, "checking cli plugin symlink");
      bool listed = std::find(modules->begin(), modules->end(), module) != modules->end();
      // Only links into the modules' own folder are ours to remove.
      if (!listed && base::Contains(long_listing, wslPluginDir)) {
        if (auto rerr = distroRunner->WslShRun(ctx, "rm " + path)) return errs().Wrap(rerr, "removing cli plugin symlink");
      }
    }
    return {};
  }

 private:
  // The configuration, or nothing when it cannot be told apart from a corrupt file: a file
  // that exists but cannot be read or parsed is never replaced, so the user's other
  // settings are never lost.
  std::optional<base::json::Any> readConfig(const base::Context& ctx) {
    // Asked outright: a failed test must not pass for a missing file.
    auto [presence, perr] = distroRunner->WslShOuput(
        ctx, std::string("if [ -e ") + kConfigPath + " ]; then echo present; else echo absent; fi");
    if (perr) {
      Log().Warnf("ignoring error from reading %s from wsl distro: %v", kConfigPath, perr);
      return std::nullopt;
    }
    if (base::TrimSpace(presence) == "absent") return base::json::Any::object();
    auto [text, err] = distroRunner->WslShOuput(ctx, std::string("cat ") + kConfigPath);
    if (err) {
      Log().Warnf("ignoring error from reading %s from wsl distro: %v", kConfigPath, err);
      return std::nullopt;
    }
    base::json::Any doc;
    if (auto perr = base::json::Unmarshal(text, doc)) {
      Log().Warnf("ignoring unmarshalling %s error: %v", kConfigPath, perr);
      return std::nullopt;
    }
    if (doc.is_null()) return base::json::Any::object();
    if (!doc.is_object()) return std::nullopt;
    return doc;
  }

  base::Error writeConfig(const base::Context& ctx, const base::json::Any& doc) {
    auto text = base::json::MarshalIndent(doc, "", "  ");
    if (!text.ok()) return errs().Wrap(text.error(), "unable to marshal");
    if (auto err = distroRunner->WslShWithStdin(ctx, atomicWriteScript(".norvak", "config.json"), *text + "\n")) {
      return errs().Wrap(err, "failed to write file");
    }
    return {};
  }

  base::Error enableCredsStore(const base::Context& ctx) {
    Log().Info("Configuring norvak credstore to use desktop.exe");
    auto doc = readConfig(ctx);
    if (!doc) return {};
    auto it = doc->find("credsStore");
    if (it == doc->end() || (it->is_string() && it->get<std::string>().empty())) {
      (*doc)["credsStore"] = kDesktopStore;
      Log().Info("Updating norvak credstore in ~/.norvak/config.json");
      return errs().Wrap(writeConfig(ctx, *doc), "norvak cli config");
    }
    if (it->is_string() && it->get<std::string>() == kDesktopStore) {
      Log().Infof("credsStore already set to %s", kDesktopStore);
      return {};
    }
    Log().Infof("credsStore is set to %v, not changing", valueText(*it));
    return {};
  }

  base::Error disableCredsStore(const base::Context& ctx) {
    Log().Info("Removing desktop credstore configuration from ~/.norvak/config.json");
    auto doc = readConfig(ctx);
    if (!doc) return {};
    auto it = doc->find("credsStore");
    if (it != doc->end() && it->is_string() && it->get<std::string>() == kDesktopStore) {
      doc->erase(it);
      Log().Info("Updating norvak credstore in ~/.norvak/config.json");
      return errs().Wrap(writeConfig(ctx, *doc), "norvak cli config");
    }
    Log().Infof("credsStore is set to %v, not changing", it == doc->end() ? std::string("<nil>") : valueText(*it));
    return {};
  }

  // Undoes the run under a context of its own, so that it runs after the run's has ended and
  // an unresponsive distribution cannot hold it for long.
  void cleanup(const std::string& home) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
    base::ScopedCancel release(cancel);
    if (auto err = disableCredsStore(ctx)) {
      Log().Warnf("removing desktop credstore from norvak config in %v distro: %v", distroName, err);
    }
    Log().Infof("Killing WSL CLI API server in distro %s", distroName);
    if (auto err = distroRunner->KillWslCliAPIServer(ctx, home)) {
      Log().Warnf("killing CLI API server in %v distro: %v", distroName, err);
    }
    Log().Infof("Killing WSL Distro proxy in distro %s", distroName);
    if (auto err = distroRunner->KillWslDistroProxy(ctx, std::make_shared<logLines>(), std::make_shared<logLines>())) {
      Log().Warnf("killing wsl proxy in %v distro: %v", distroName, err);
    }
    if (auto err = distroRunner->CleanUpLeakedDistroProxies(ctx, std::make_shared<logLines>(), std::make_shared<logLines>())) {
      Log().Warnf("cleaning up leaked proxies in %v distro: %v", distroName, err);
    }
  }

  const std::string distroName;
  std::shared_ptr<DistroRunner> distroRunner;
  std::mutex mu_;
  bool enableCrossDistroMounts = false;
  std::string pkiFolder;
  bool showKubeSystemContainers = false;
  bool useSealcell = false;
  Signal notify;
  CrossDistroClientFactory createCrossDistroClient;
  PathGetter getResourcesDir;
};

}  // namespace

std::shared_ptr<DistroProxy> NewDistroProxy(std::string distroName, std::shared_ptr<DistroRunner> runner,
                                            CrossDistroClientFactory createCrossDistroClient, PathGetter getResourcesDir) {
  return std::make_shared<distroProxy>(std::move(distroName), std::move(runner), std::move(createCrossDistroClient),
                                       std::move(getResourcesDir));
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
