// Shared by the package's tests: a settings loader over the real settings content, and recording
// doubles of the manager's collaborators.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::app {

// The settings loader's contract over the real settings content, without providers or files.
class contentLoader final : public settingsloader::SettingsLoader {
 public:
  contentLoader() {
    settings::HostInfo host;
    host.Cpus = 4;
    host.CustomWslDistroDir = "C:/Users/u/AppData/Local/Norvak/wsl";
    host.VMDir = [] { return base::Result<std::string>(std::string("/vm-data")); };
    host.IsolationSupported = [](bool) { return base::Result<bool>(true); };
    store = settings::New(nullptr, host);
    if (base::Error err = store->Initialize()) throw std::runtime_error(err.Message());
  }

  void Get(settingsloader::RecordRef& r) override { fill(r, false); }
  void GetDefaults(settingsloader::RecordRef& r) override { fill(r, true); }
  std::map<std::string, settingsloader::ValueType> GetAllowedSettingsMap() override {
    return store->GetAllowedSettingsMap();
  }
  settingsloader::Values GetSettings() override {
    std::lock_guard g(mu);
    return store->AsMap();
  }
  base::Error Initialize(const base::Context&) override { return {}; }
  void RegisterUpdateCallback(std::function<void()> cb) override { callback = std::move(cb); }
  base::Error Update(const settingsloader::Values& values, std::string_view source) override {
    base::Partial<bool> result;
    {
      std::lock_guard g(mu);
      if (storeFails) return storeFails;
      settings::Data data;
      for (const auto& [k, v] : values) data.emplace(k, settings::Entry(v));
      updates.push_back(values);
      result = store->Override(data, base::Sprintf("user-%s", source));
    }
    if (result.first && callback) callback();
    return result.second;
  }

  // Sets values as a provider would; lock also fixes them as an administrator does.
  void Provide(const settingsloader::Values& values, bool lock = false) {
    std::lock_guard g(mu);
    settings::Data data;
    for (const auto& [k, v] : values) {
      data.emplace(k, lock ? settings::Entry(settings::lockable{true, v, std::nullopt}) : settings::Entry(v));
    }
    auto [_, err] = store->Override(data, "admin-settings.json");
    if (err) throw std::runtime_error(err.Message());
  }
  const settings::setting* Find(std::string_view key) {
    std::lock_guard g(mu);
    return store->Find(key);
  }

  std::vector<settingsloader::Values> updates;
  // The files cannot be written (a full disk): every update fails and changes nothing.
  base::Error storeFails;

 private:
  void fill(settingsloader::RecordRef& r, bool defaults) {
    std::lock_guard g(mu);
    for (size_t i = 0; i < r.FieldCount(); ++i) {
      if (const settings::setting* s = store->Find(r.FieldName(i))) {
        r.SetField(i, defaults ? s->DefaultValue : s->Value, !defaults && s->Locked);
      }
    }
  }

  std::mutex mu;
  std::unique_ptr<settings::SettingsStore> store;
  std::function<void()> callback;
};

// The credential-free form of a proxy address: scheme, host and path only.
inline base::Result<std::string> removeProxyCredentials(const std::string& address) {
  if (address.empty()) return address;
  std::string full = address;
  if (!base::HasPrefix(full, "http://") && !base::HasPrefix(full, "https://") && !base::HasPrefix(full, "socks5://")) {
    full = "http://" + address;
  }
  base::Result<base::URL> u = base::ParseURL(full);
  if (!u.ok()) return base::Error::New("parsing proxy URL");
  return u->Scheme + "://" + u->Host + u->RawPath;
}

// Every collaborator at once, recording each call in order; failures are injected by call name.
// The engine and Kubernetes share operation names, so each has its own object.
class world final : public ErrorReporter,
                    public WasmManager,
                    public IdleMonitor,
                    public Tracker,
                    public CmdlineConfiguration,
                    public SystemProxy,
                    public system::InfoGetter {
 public:
  std::string engineState = "running";
  std::map<std::string, std::string> failures;  // call name -> error text
  std::vector<std::string> calls;
  std::vector<UsageEvent> events;
  std::vector<CmdlineConfig> cmdlineConfigs;
  bool windowsHome = false;
  std::string home = "/nonexistent-home";  // the reset's folders lie below it

  base::Result<std::string> ReportErrorToUser(const base::Context&, const base::Error& err) override {
    record("ReportErrorToUser " + err.Message());
    return std::string("Continue");
  }
  struct engine final : EngineAPI {
    world* w;
    explicit engine(world* w) : w(w) {}
    std::string State() override { return w->engineState; }
    base::Error Start(const base::Context&) override { return w->call("engine.Start"); }
    base::Error Stop(const base::Context&) override { return w->call("engine.Stop"); }
  };
  struct kubernetes final : KubernetesManager {
    world* w;
    explicit kubernetes(world* w) : w(w) {}
    base::Error Start(const base::Context&) override { return w->call("k8s.Start"); }
    base::Error Stop(const base::Context&, bool force) override {
      return w->call(force ? "k8s.Stop(force)" : "k8s.Stop");
    }
    base::Error SwitchMode(const base::Context&) override { return w->call("k8s.SwitchMode"); }
    base::Error Reset(const base::Context&) override { return w->call("k8s.Reset"); }
    base::Error ModifyKubernetesDashboardInstallation(const base::Context&) override {
      return w->call("k8s.Dashboard");
    }
    base::Error ResetHostState() override { return w->call("k8s.ResetHostState"); }
  };
  base::Error Install(const base::Context&) override { return call("wasm.Install"); }
  base::Error Uninstall(const base::Context&) override { return call("wasm.Uninstall"); }
  void BeforeUpdateWasm() override { record("idle.BeforeUpdateWasm"); }
  void AfterUpdateWasm() override { record("idle.AfterUpdateWasm"); }
  void PushRunningEvent() override { record("idle.PushRunningEvent"); }
  void TrackEvent(const UsageEvent& e) override {
    record("track " + e.Name);
    std::lock_guard g(mu);
    events.push_back(e);
  }
  base::Error UpdateCmdlineConfiguration(const CmdlineConfig& config, bool, bool) override {
    {
      std::lock_guard g(mu);
      cmdlineConfigs.push_back(config);
    }
    return call("cmdline.Update");
  }
  base::Error UpdateAndApplyProxyConfiguration() override { return call("proxy.Update"); }
  base::Error StartWindowsNorvakdProxy() override { return call("proxy.StartWindows"); }
  base::Result<std::string> ObfuscateProxyCredentials(const std::string& address) override {
    return removeProxyCredentials(address);
  }
  base::Error ValidateNetwork(const std::string&, const std::string& cidr, const std::string&,
                              const std::string&) override {
    if (!base::HasSuffix(cidr, "/24")) return base::Error::New("subnet is not a /24");
    return {};
  }
  base::Result<system::OsInfo> GetSystemInfo() override {
    system::OsInfo info;
    info.IsWindowsHome = windowsHome;
    return info;
  }
  system::Memory MemoryInfo() override { return system::Memory{16384, 8192, 8192}; }

  Collaborators collaborators(const std::shared_ptr<world>& self) {
    Collaborators c;
    c.errorReporter = self;
    c.tracker = self;
    c.engines = std::make_shared<engine>(self.get());
    c.kubernetesManager = std::make_shared<kubernetes>(self.get());
    c.cmdline = self;
    c.wasmManager = self;
    c.idleMonitor = self;
    c.systemProxy = self;
    c.systemInfo = self;
    c.resetPaths = MakeResetPaths(home + "/.norvak", home + "/roaming", "");
    return c;
  }

  void record(const std::string& name) {
    std::lock_guard g(mu);
    calls.push_back(name);
  }
  base::Error call(const std::string& name) {
    record(name);
    auto it = failures.find(name);
    return it == failures.end() ? base::Error() : base::Error::New(it->second);
  }

 private:
  std::mutex mu;
};

}  // namespace norvak::corehost::app
