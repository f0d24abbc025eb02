/*
 * Runs an agent for the WSL distributions that the settings select, and keeps that set in step
 * with settings, registry and agent failures. Start hangs a loop on four channels; an event
 * normally leads to a pass, which compares the wanted distributions with the agent map, ends or
 * updates the agents there and adds missing ones. A monitor task waits for its agent's end and
 * sends an unexpected failure back to the loop, which asks the user what to do. Stop cancels the
 * loop's context and waits until agents, watcher and monitors are gone; Cleanup is refused while
 * the loop runs.
 */
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/service.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <shared_mutex>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"
#include "platform/env.h"

namespace norvak::corehost::engines::wslengine::wslintegration {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wslintegration", {});
  return h;
}

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("wslintegration");
  return l;
}

// The dialog's answer is compared with these texts exactly, the last with its placeholder
// unfilled. An answer that matches no known action leads to another pass.
constexpr const char* kRestartIntegration = "Restart the WSL integration";
constexpr const char* kDisableIntegration = "Disable the WSL integration";
constexpr const char* kSkipDistro = "Skip %{distroName} WSL distro";

// The system's own distributions, never integrated.
bool isSystemDistro(const std::string& name) { return name == "norvak-desktop" || name == "norvak-desktop-data"; }

std::string settingsText(const serviceSettings& s) {
  return base::Sprintf(
      "wslintegration.serviceSettings{EnableIntegrationWithDefaultWslDistro:%t, IntegratedWslDistros:%#v, "
      "ContainerIsolation:%t, ShowKubernetesSystemContainers:%t, KubernetesRunning:%t}",
      s.EnableIntegrationWithDefaultWslDistro, s.IntegratedWslDistros, s.ContainerIsolation,
      s.ShowKubernetesSystemContainers, s.KubernetesRunning);
}

// Collects a command's output.
class outputSink : public logger::Writer {
 public:
  // One sink takes both stdout and stderr, so the lock keeps two writers from appending at the
  // same time.
  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard l(mu);
    out.append(p);
    return {p.size(), {}};
  }
  std::mutex mu;
  std::string out;
};

class wslDistro final : public WSLDistro {
 public:
  base::Partial<DistroMap> ListDistros(const base::Context& ctx) override {
    auto [out, err] = RunCommand(ctx, {"-l", "-v"});
    // The text is looked at before the error: a run that fails with this message counts as an
    // empty set, not as a failed listing.
    if (base::Contains(out, "has no installed distributions")) return {{}, {}};
    if (err) return {{}, err};
    return {parseListOutput(out), {}};
  }

  // Hands back the output along with the error, since ListDistros and Cleanup both read the text
  // of a failed command.
  base::Partial<std::string> RunCommand(const base::Context& ctx, std::vector<std::string> args) override {
    auto cmd = windows::wsl::wslexec::NewWSLExec()->CommandContext(ctx, std::move(args));
    auto sink = std::make_shared<outputSink>();
    cmd->WithStdout(sink).WithStderr(sink);
    base::Error err = cmd->Run();
    if (err) return {sink->out, windows::wsl::wslexec::NewWSLCommandError(ctx, *cmd, sink->out, err)};
    return {sink->out, {}};
  }
};

// What a monitor sends to the loop about a failed agent. Default travels along so that skipping
// the distribution can also turn off integration with the default one.
struct agentstatus {
  std::string DistroName;
  base::Error Error;
  bool Default = false;
};

// An agent with what is needed to end it: call ctxCancel, wait on finished, then take it out of
// the map. The map and the agent's monitor share it.
struct activeAgent {
  std::shared_ptr<agent::WslIntegrationAgent> instance;
  base::Context ctx;
  base::CancelFunc ctxCancel;
  std::shared_ptr<base::ErrGroup> errGroup;
  // Closed by the agent's monitor once both of its tasks have ended.
  std::shared_ptr<base::Channel<bool>> finished = std::make_shared<base::Channel<bool>>();
  // Set once the agent's Run has returned: an agent just made counts as running.
  std::shared_ptr<std::atomic<bool>> runEnded = std::make_shared<std::atomic<bool>>(false);
  // As it was when the agent was made; later passes do not refresh it.
  bool isDefault = false;
};

// A map whose lock is held only inside each call. GetAll returns a copy, so callers can remove
// entries or wait for an agent while they walk it.
template <typename V>
class safeMap {
 public:
  std::pair<V, bool> Get(const std::string& name) {
    std::shared_lock l(m);
    auto it = data.find(name);
    if (it == data.end()) return {V{}, false};
    return {it->second, true};
  }
  std::vector<std::pair<std::string, V>> GetAll() {
    std::shared_lock l(m);
    return {data.begin(), data.end()};
  }
  void Remove(const std::string& name) {
    std::unique_lock l(m);
    data.erase(name);
  }
  // Keeps the entry already there and returns false when the name is taken.
  bool Add(const std::string& name, V value) {
    std::unique_lock l(m);
    return data.emplace(name, std::move(value)).second;
  }
  size_t Size() {
    std::shared_lock l(m);
    return data.size();
  }

 private:
  std::shared_mutex m;
  std::map<std::string, V> data;
};

class wslIntegrationService final : public WslIntegrationService {
 public:
  wslIntegrationService(std::shared_ptr<ErrorReporter> reporter, const std::shared_ptr<component::Factory>& factory,
                        std::shared_ptr<WSLDistro> wsl, WslPaths paths,
                        std::shared_ptr<distrowatcher::DistroWatcher> watcher, AgentFactory makeAgent)
      : newAgent(std::move(makeAgent)),
        errorReporter(std::move(reporter)),
        wslCtl(std::move(wsl)),
        settings(component::NewSettings<serviceSettings>(factory)),
        settingsUpdater(component::NewSettingsUpdater<WslDistroSettings>("wsl_integration", factory)),
        paths(std::move(paths)),
        distroWatcher(std::move(watcher)) {}

  ~wslIntegrationService() override {
    Stop(base::Context::Background());
    // Before the channels it follows go.
    loop_.Reset();
  }

  void Start(const base::Context& ctx) override {
    std::lock_guard l(mu_);
    // Marked running here rather than in the loop, so that no second Start or Cleanup slips
    // in before the loop begins.
    if (running_) return;
    running_ = true;
    // The previous run clears running_ inside its last turn, so that turn may not have returned
    // yet; its channels must not be replaced before it has. Shutdown has released mu_ by the time
    // running_ reads false here.
    loop_.Join();
    auto [loopCtx, cancel] = base::WithCancel(ctx);
    cancelIntegrationService = cancel;
    // One slot is enough: a pass reads the current settings and distributions, so one pending
    // signal stands for several.
    distrosChangedChan = std::make_shared<base::Channel<bool>>(1);
    // With ten reports waiting, a further monitor blocks in Send until the loop takes one or its
    // context ends.
    agentsErrChan = std::make_shared<base::Channel<agentstatus>>(10);
    settingsChanges = settings->Notify();
    registryChanges = distroWatcher->Notify();
    // The loop follows its channels from the event loop: it waits for events that come a few
    // times a run, and holds a worker only while it handles one.
    loop_ = base::ChannelWatch(
        "wsl integration", loopCtx,
        {agentsErrChan.get(), distrosChangedChan.get(), registryChanges.get(), settingsChanges.get()},
        [this, loopCtx = loopCtx, started = false]() mutable { return step(loopCtx, started); });
  }

  void Stop(const base::Context&) override {
    std::unique_lock l(mu_);
    if (cancelIntegrationService) cancelIntegrationService();
    // The wait gives up mu_, which shutdown needs to clear running_. Before any Start the cancel
    // function does nothing and running_ is false, so Stop returns at once. The context passed in
    // does not bound the wait.
    cv_.wait(l, [&] { return !running_; });
    Log().Info("wsl integration service stopped");
  }

  // Removes ~/.norvak from the distributions the current settings select, so it has to run before
  // those settings are changed. Failures to list or to delete are only logged; the one error
  // returned is for a running service.
  base::Error Cleanup(const base::Context& ctx) override {
    if (isRunning()) return errs().New("integration service is running, cleanup is not allowed");
    serviceSettings s = settings->Get();
    Log().Infof("cleaning up integrated wsl distros (default: %t, additional: %v)", s.EnableIntegrationWithDefaultWslDistro,
                s.IntegratedWslDistros);
    auto [distros, err] = getDistrosToIntegrate(ctx, s.EnableIntegrationWithDefaultWslDistro, s.IntegratedWslDistros);
    if (err) {
      Log().Warnf("listing distros: %v", err);
      return {};
    }
    if (distros.empty()) Log().Info("no wsl distros with integration enabled");
    for (auto& [name, d] : distros) {
      Log().Infof("cleaning up distro %q integration", name);
      // Without a ~/.norvak folder the test fails and the shell exits with 1 without running rm.
      auto [out, rerr] = wslCtl->RunCommand(ctx, {"-d", name, "-e", "sh", "-c", "[ -d ~/.norvak ] && rm -rf ~/.norvak"});
      if (rerr) Log().Warnf("cleaning up distro %q, output %q", name, out);
    }
    return {};
  }

 private:
  bool isRunning() {
    std::lock_guard l(mu_);
    return running_;
  }

  // Reads the registry first and asks the WSL command only if that fails, so an error means that
  // both sources failed. With no listed names and the default off, neither is asked and the answer
  // is empty.
  base::Partial<DistroMap> getDistrosToIntegrate(const base::Context& ctx, bool enableDefault,
                                                          const std::vector<std::string>& integrated) {
    // With the variable set the answer is empty and not an error, so a pass ends the agents it
    // holds and adds none.
    if (platform::LookupEnv("DEVHOME").has_value()) return {{}, {}};
    DistroMap answer;
    base::Error err;
    if (!integrated.empty() || enableDefault) {
      auto [set, rerr] = distroWatcher->GetDistrosFromWindowsRegistry();
      if (rerr) {
        Log().Warnf("failed to get distros from Windows Registry: %v", rerr);
        Log().Info("falling back to listing distros using wsl");
        // Overwrites both values: from here rerr tells only of the fallback.
        std::tie(set, rerr) = wslCtl->ListDistros(ctx);
        if (rerr) err = errs().Wrap(rerr, "listing WSL distros");
      }
      if (!err) answer = GetDistrosToIntegrate(set, enableDefault, integrated);
    }
    std::vector<std::string> names;
    for (auto& [name, d] : answer) names.push_back(name);
    bugsnag::AssignGrouping("WSLDISTRONAME", names);
    return {answer, err};
  }

  // One turn of the service's loop: handles what is ready, and at the context's end stops the
  // agents and the watcher.
  base::ChannelWatch::Next step(const base::Context& ctx, bool& started) {
    // An agent's failure asks the user, and a pass runs WSL commands.
    base::LongWork slow;
    // The flag lives in the lambda Start makes, so it is fresh for each run. The watcher is
    // started even if the context is already over, because shutdown waits on watcherStopped.
    if (!started) {
      started = true;
      Log().Info("running integration service");
      watcherStopped = std::make_shared<base::Channel<bool>>();
      distroWatcher->Start(ctx, [stopped = watcherStopped] { stopped->Close(); });
      Log().Info("waiting for events");
    }
    enum { kNone, kPass, kStatus } what = kNone;
    agentstatus status;
    // Takes at most one event without blocking.
    int fired = base::TrySelect({
        base::SelectCase::Recv<agentstatus>(*agentsErrChan, [&](std::optional<agentstatus> s) {
          if (s) {
            status = *s;
            what = kStatus;
          }
        }),
        base::SelectCase::Recv<bool>(*distrosChangedChan, [&](std::optional<bool>) {
          Log().Info("distro change detected");
          what = kPass;
        }),
        base::SelectCase::Recv<bool>(*registryChanges, [&](std::optional<bool>) {
          Log().Info("distro changes detected by registry key watcher");
          what = kPass;
        }),
        base::SelectCase::Recv<serviceSettings>(*settingsChanges, [&](std::optional<serviceSettings> s) {
          if (s) Log().Infof("settingswatcher: settings changed: %s", settingsText(*s));
          what = kPass;
        }),
    });
    // Checked after the select, so an event taken in the turn that sees the context end is dropped
    // and the end wins.
    if (ctx.IsDone()) {
      shutdown();
      return base::ChannelWatch::kEnd;
    }
    if (fired < 0) return base::ChannelWatch::kWait;
    bool recovered = false;
    if (what == kStatus) {
      Log().Infof("received agent %v error notification: %v", status.DistroName, status.Error);
      recovered = recoverFromDistroError(ctx, status.Error, {status});
    }
    // A true result means that new settings were saved, and this turn makes no pass. After any
    // other answer the pass replaces agents that have ended or were just cleaned up.
    if (!recovered && what != kNone) pass(ctx);
    Log().Info("waiting for events");
    // Other channels may still hold events, so turns go on until the select finds nothing.
    return base::ChannelWatch::kAgain;
  }

  // The order matters: agents end first, then the watcher, then the monitors are joined, and only
  // then do the channels close, as a monitor may still be sending to agentsErrChan. running_ falls
  // last, since it releases Stop and lets a new Start replace the channels.
  void shutdown() {
    Log().Info("shutting down integration service");
    settings->EndNotify();
    Log().Info("cleaning up agents");
    cleanupAgents({});
    // The watcher ends with the loop's context, a moment after it.
    watcherStopped->Recv();
    monitors_.clear();  // joins every monitor
    distrosChangedChan->Close();
    agentsErrChan->Close();
    Log().Info("integration service stopped");
    std::lock_guard g(mu_);
    running_ = false;
    cv_.notify_all();
  }

  void pass(const base::Context& ctx) {
    serviceSettings s = settings->Get();
    Log().Infof("resync-ing agents with settings: %s", settingsText(s));
    agent::AgentSettings as{.ShowKubernetesSystemContainers = s.ShowKubernetesSystemContainers,
                            .ContainerIsolation = s.ContainerIsolation,
                            .EnableCrossDistroMounts = false};
    base::Error err = syncAgents(ctx, as, s);
    if (err && !base::Is(err, base::ErrCanceled)) {
      // No agent is named, so "Restart" ends none and skipping removes no name from the list.
      recoverFromDistroError(ctx, errs().WithRecovery(err, recovery::WslIntegration), {});
      // Queues another pass whatever the user chose. If a signal is already pending, this one is
      // dropped without blocking.
      distrosChangedChan->TrySend(true);
      return;
    }
    // Failures from here on are only logged; the agents just synced keep running.
    if (s.KubernetesRunning) {
      if (auto kerr = mergeKubeconfig(ctx)) Log().Warnf("merging kubeconfig to WSL user distros: %v", kerr);
    }
    if (auto merr = SyncDesktopModules(ctx)) Log().Warnf("syncing desktop modules: %v", merr);
    Log().Info("done resyncing agents");
  }

  // Works in two steps: first it ends or updates the agents it has, then it starts those that are
  // missing. An agent that died is removed in the first step and so made anew in the second.
  base::Error syncAgents(const base::Context& ctx, const agent::AgentSettings& as, const serviceSettings& s) {
    auto [toIntegrate, err] = getDistrosToIntegrate(ctx, s.EnableIntegrationWithDefaultWslDistro, s.IntegratedWslDistros);
    if (err) return errs().Wrap(err, "retrieving distros to integrate with");
    Log().Infof("current active agents before sync: %d", agents.Size());
    for (auto& [name, a] : agents.GetAll()) {
      // A new agent may not report itself as running yet; with runEnded still false it is kept
      // rather than replaced. Once Run has returned, only IsRunning can keep it.
      if (a->instance->IsRunning() || !a->runEnded->load()) {
        Log().Infof("active agent for distro: %v", name);
        if (toIntegrate.count(name)) {
          Log().Infof("update settings for agent %v", name);
          a->instance->Update(as);
          continue;
        }
        Log().Infof("distro is no longer in the list, remove agent for %v", name);
      } else {
        Log().Infof("agent for distro %v is not running, removing from current agents", name);
      }
      a->ctxCancel();
      // Waits until both of the agent's tasks have ended, so that the second step never starts a
      // new agent beside an old one for the same distribution.
      a->finished->Recv();
      agents.Remove(name);
      Log().Infof("removed agent for distro %v", name);
    }
    Log().Infof("active agents: %d", agents.Size());
    for (auto& [name, d] : toIntegrate) {
      if (agents.Get(name).second) continue;
      // The registry yields only "Running", but the listing fallback passes on whatever state was
      // printed, such as "Stopped". Such a distribution waits for a later pass.
      std::string state = base::ToLower(d.State);
      if (state != "running") {
        Log().Infof("distro %s is not yet running (%s)", name, state);
        continue;
      }
      Log().Infof("adding a wsl agent for new distro %v", name);
      auto a = std::make_shared<activeAgent>();
      // A child of the loop's context, so the agent ends with the loop or alone. Its being done is
      // also how monitor tells a requested stop from a failure.
      std::tie(a->ctx, a->ctxCancel) = base::WithCancel(ctx);
      a->errGroup = std::make_shared<base::ErrGroup>(a->ctx);
      a->instance = newAgent(name, as, paths().WSLCrossDistroService);
      a->isDefault = d.IsDefault;
      base::Context gctx = a->errGroup->context();
      // Captures the instance and the flag rather than a, which owns the group; holding a here
      // would make a cycle of shared pointers.
      a->errGroup->Go([inst = a->instance, gctx, ended = a->runEnded] {
        base::Error e = inst->Run(gctx);
        ended->store(true);
        return e;
      });
      a->errGroup->Go([inst = a->instance, gctx] { return inst->WaitForDistroReady(gctx); });
      agents.Add(name, a);
      // Drops the monitors of agents that are gone, so the list does not grow with each restart.
      monitors_.remove_if([](const base::Task& t) { return t.Finished(); });
      monitors_.emplace_back("wsl agent monitor " + name, [this, ctx, name, a] { monitor(ctx, name, a); });
    }
    return {};
  }

  // Runs in a task of its own for one agent. It reports an error only when nobody asked for the
  // stop and the distribution still exists, or when that could not be found out.
  void monitor(const base::Context& loopCtx, const std::string& name, const std::shared_ptr<activeAgent>& a) {
    base::Error err = a->errGroup->Wait();
    if (err && !a->ctx.IsDone() && !base::Is(err, base::ErrCanceled)) {
      Log().Infof("distro agent %v exited unexpectedly: %v", name, err);
      // Asks for this name alone with the default off, so the user's settings play no part: an
      // empty answer means it is no longer there to integrate.
      auto [still, cerr] = getDistrosToIntegrate(loopCtx, false, {name});
      if (!cerr && !still.count(name)) {
        Log().Infof("distro %v has been deleted, ignoring agent error: %v", name, err);
      } else {
        base::Error withRecovery =
            errs().WithRecovery(err, recovery::WslDistroProxyNotRunning->WithMetadata({.DistroName = name}));
        // Dropped when the loop ends first: nobody is left to ask the user.
        agentsErrChan->Send({name, withRecovery, a->isDefault}, loopCtx).IgnoreError();
      }
    }
    // Reached on every path, because syncAgents and cleanupAgents block on finished. The agent
    // stays in the map until one of them removes it.
    a->ctxCancel();
    a->finished->Close();
  }

  // An empty list means all agents. Returns once the chosen ones have ended and left the map.
  void cleanupAgents(const std::vector<std::string>& names) {
    for (auto& [name, a] : agents.GetAll()) {
      if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
      Log().Infof("cleaning up agent for distro %v", name);
      a->ctxCancel();
      Log().Infof("waiting for agent %v to exit", name);
      a->finished->Recv();
      agents.Remove(name);
    }
  }

  // Returns true when the answer was to disable or skip, which saves settings, and false when the
  // caller should go on to a pass.
  bool recoverFromDistroError(const base::Context& ctx, const base::Error& err, const std::vector<agentstatus>& statuses) {
    std::string action;
    auto chosen = errorReporter->ReportErrorToUser(ctx, err);
    if (chosen.ok()) {
      action = *chosen;
    } else {
      Log().Warnf("WSLIntegrationService: failed to display error dialog: %s", chosen.error());
      // With no dialog there is no answer to wait for; disabling keeps a failing pass from queuing
      // the next one endlessly.
      action = kDisableIntegration;
    }
    if (action == "Restart") {
      std::vector<std::string> names;
      for (auto& s : statuses) names.push_back(s.DistroName);
      // The check is needed because cleanupAgents would take an empty list as all agents.
      if (!names.empty()) cleanupAgents(names);
      return false;
    }
    if (action == kRestartIntegration) {
      cleanupAgents({});
      return false;
    }
    if (action == kDisableIntegration) {
      Log().Info("disabling WSL integration");
      saveSettings(false, {});
      return true;
    }
    if (action == kSkipDistro) {
      // Both ways of being selected must go. If Ubuntu is the default and the list is {Ubuntu,
      // Debian}, skipping it leaves {Debian} with the default off; otherwise it would come back as
      // the default.
      serviceSettings s = settings->Get();
      for (auto& st : statuses) {
        auto it = std::find(s.IntegratedWslDistros.begin(), s.IntegratedWslDistros.end(), st.DistroName);
        if (it != s.IntegratedWslDistros.end()) s.IntegratedWslDistros.erase(it);
        if (st.Default) s.EnableIntegrationWithDefaultWslDistro = false;
      }
      saveSettings(s.EnableIntegrationWithDefaultWslDistro, s.IntegratedWslDistros);
      return true;
    }
    return false;
  }

  void saveSettings(bool enableDefault, const std::vector<std::string>& list) {
    Log().Infof("saving settings : %s",
                base::Sprintf("{%t %v}", enableDefault, list));
    settingsUpdater->Update([&](WslDistroSettings* s) {
      s->EnableIntegrationWithDefaultWslDistro = enableDefault;
      s->IntegratedWslDistros = list;
    });
  }

  // Stops at the first failure, leaving the remaining agents for a later pass.
  base::Error mergeKubeconfig(const base::Context& ctx) {
    Log().Info("WSLIntegrationService: merging kubeconfig to wsl distros");
    for (auto& [name, a] : agents.GetAll()) {
      Log().Infof("merging kubeconfig for distro %v", name);
      if (auto err = a->instance->MergeKubeConfig(ctx, paths().DefaultPkiFolder)) {
        return errs().Wrapf(err, "merging kubeconfig for distro %v", name);
      }
    }
    return {};
  }

 public:
  // Public, so it may run beside the loop: the copied map entries share ownership and keep an
  // agent alive even if a pass removes it meanwhile. Stops at the first failure.
  base::Error SyncDesktopModules(const base::Context& ctx) {
    Log().Info("WSLIntegrationService: syncing Desktop modules to wsl distros");
    for (auto& [name, a] : agents.GetAll()) {
      Log().Infof("syncing Desktop modules for distro %v", name);
      if (auto err = a->instance->SyncDesktopModules(ctx)) {
        return errs().Wrapf(err, "syncing Desktop modules for distro %v", name);
      }
    }
    return {};
  }

 private:
  // Guards running_ and cancelIntegrationService; cv_ tells Stop that running_ has fallen. The
  // agent map has its own lock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  base::CancelFunc cancelIntegrationService = [] {};
  safeMap<std::shared_ptr<activeAgent>> agents;
  std::shared_ptr<base::Channel<agentstatus>> agentsErrChan;
  AgentFactory newAgent;
  std::shared_ptr<ErrorReporter> errorReporter;
  std::shared_ptr<base::Channel<bool>> distrosChangedChan;
  std::shared_ptr<WSLDistro> wslCtl;
  std::shared_ptr<component::Settings<serviceSettings>> settings;
  std::shared_ptr<component::SettingsUpdater<WslDistroSettings>> settingsUpdater;
  WslPaths paths;
  std::shared_ptr<distrowatcher::DistroWatcher> distroWatcher;
  // Changed only in the loop's turns, which is why no lock guards it.
  std::list<base::Task> monitors_;
  std::shared_ptr<base::Channel<serviceSettings>> settingsChanges;
  std::shared_ptr<base::Channel<bool>> registryChanges;
  // New for each run and closed by the watcher's done callback.
  std::shared_ptr<base::Channel<bool>> watcherStopped;
  base::ChannelWatch loop_;
};

}  // namespace

// Reads lines such as "* Ubuntu Running 2", which gives Ubuntu as the default, state "Running",
// version 2. Lines of another shape are left out, and a repeated name keeps its last line.
DistroMap parseListOutput(std::string_view output) {
  DistroMap out;
  bool header = true;
  for (const std::string& line : base::Split(output, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.empty()) continue;
    if (header) {
      header = false;
      // A header in other words is dropped further down, since its last field is not a number.
      if (f[0] == "NAME") continue;
    }
    bool isDefault = f[0] == "*";
    if (isDefault) f.erase(f.begin());
    // A lone "*" has no fields left by now and is dropped here as well.
    if (f.size() != 3) continue;
    int version = 0;
    for (char c : f[2]) {
      // The bound is tested before the next digit is added, so the value cannot pass 10009 and int
      // cannot overflow: "10010" stands at 1001 when its fifth digit is refused.
      if (c < '0' || c > '9' || version > 1000) {
        version = -1;
        break;
      }
      version = version * 10 + (c - '0');
    }
    if (version <= 0) continue;
    out[f[0]] = Distro{.IsDefault = isDefault, .Name = f[0], .State = f[1], .WSLVersion = version};
  }
  return out;
}

std::shared_ptr<WSLDistro> NewWSLDistro() { return std::make_shared<wslDistro>(); }

// Walks the known distributions, so a listed name that is not among them has no effect. With the
// default on and {Debian, Legacy} listed, a default Ubuntu and Debian at version 2 are chosen,
// while Legacy at version 1 is not.
DistroMap GetDistrosToIntegrate(const DistroMap& distros, bool enableDefault, const std::vector<std::string>& integrated) {
  DistroMap out;
  for (auto& [name, d] : distros) {
    if (d.WSLVersion < 2 || isSystemDistro(name)) continue;
    bool listed = std::find(integrated.begin(), integrated.end(), name) != integrated.end();
    if (listed || (enableDefault && d.IsDefault)) out[name] = d;
  }
  return out;
}

std::shared_ptr<WslIntegrationService> newService(std::shared_ptr<ErrorReporter> errorReporter,
                                                  const std::shared_ptr<component::Factory>& factory,
                                                  std::shared_ptr<WSLDistro> wslCtl, WslPaths paths,
                                                  std::shared_ptr<distrowatcher::DistroWatcher> watcher,
                                                  AgentFactory makeAgent) {
  return std::make_shared<wslIntegrationService>(std::move(errorReporter), factory, std::move(wslCtl), std::move(paths),
                                                 std::move(watcher), std::move(makeAgent));
}

std::shared_ptr<WslIntegrationService> NewService(std::shared_ptr<ErrorReporter> errorReporter,
                                                  const std::shared_ptr<component::Factory>& factory,
                                                  std::shared_ptr<WSLDistro> wslCtl, WslPaths paths) {
  // Made in its own statement with a copy of errorReporter, which the next one moves away; watcher
  // and service then share one reporter.
  auto watcher = distrowatcher::NewDistroWatcher(errorReporter, windows::registry::NewRegistryKeyWatcher(distrowatcher::kLxssKey));
  return newService(std::move(errorReporter), factory, std::move(wslCtl), std::move(paths), std::move(watcher),
                    [](const std::string& d, const agent::AgentSettings& s, const std::string& a) { return agent::New(d, s, a); });
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration
