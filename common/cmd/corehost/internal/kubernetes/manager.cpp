/*
 * Keeps the cluster's status and runs its start, stop, reset, mode switch and image pull as
 * background operations, one at a time. Callers get a completion handle and usually wait on it
 * with their own context; giving up the wait does not end the operation. Calls that must displace
 * a running operation cancel it through cancelCurrent and wait for its end before they go on. One
 * mutex guards the status, the published state and the current operation; where tasksMu is needed
 * as well, it is taken second. Status changes made through updateState are stored and broadcast
 * under that mutex.
 */
#include <chrono>

#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/component/subscriber.h"
#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "common/pkg/errordef/encoding.h"
#include "common/pkg/kubernetes/images/engine.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::kubernetes {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("kubernetes");
  return l;
}

// The completion handle's result, or the caller's context's cause when it ends first.
base::Error waitFor(const base::Context& ctx, const manager::Completion& done) {
  auto result = done->Recv(ctx);
  if (result) return *result;
  if (done->Closed()) {
    // Closed without a result: skipped. A result may still sit unread behind the close.
    if (auto late = done->TryRecv()) return *late;
    return {};
  }
  return ctx.Cause();
}

// Nothing is ever sent on such a signal; closing it is the message. Recv also returns when ctx
// ends, so Closed tells which of the two happened.
bool fired(const std::shared_ptr<base::Channel<bool>>& signal, const base::Context& ctx) {
  signal->Recv(ctx);
  return signal->Closed();
}

}  // namespace

// Falls back to an empty object, so that updateState always has valid JSON to parse.
std::string StateJSON(const StateDetail& d) {
  auto text = base::json::Marshal(d);
  return text.ok() ? *text : "{}";
}

const errordef::Helper& Errs() {
  static const errordef::Helper h = errordef::NewHelper("kubernetes", base::Error());
  return h;
}

const base::Error& ErrKubectlConfigLocked() {
  static const base::Error err = Errs().New("kubectl config is locked");
  return err;
}

// Not a failure: a guard returns it when there is nothing to do, and runOperation then closes the
// handle without a result, which waitFor reads as success.
const base::Error& ErrSkipping() {
  static const base::Error err = Errs().New("skipping");
  return err;
}

StatusEvent startingEvent(const std::string& message) { return {kStarting, message, ""}; }
StatusEvent stoppingEvent(const std::string& message) { return {kStopping, message, ""}; }
namespace {

// The state that clients read carries the error's text; where it was made goes to the log.
std::string publishedError(const std::string& message, const base::Error& err) {
  if (!err) return "";
  Log().Warnf("%s: %s", message, errordef::MarshalError(err));
  return errordef::MarshalErrorWithoutStacks(err);
}

}  // namespace

// Building the event also logs the error with its stacks, through publishedError. With an empty
// error nothing is logged and the event's error text is empty.
StatusEvent failedToStartEvent(const std::string& message, const base::Error& err) {
  return {kFailedToStart, message, publishedError(message, err)};
}
StatusEvent failedToStopEvent(const std::string& message, const base::Error& err) {
  return {kFailedToStop, message, publishedError(message, err)};
}

// An unknown mode, including an empty one, is logged and treated as kubeadm. That mode reports one
// node and a fixed version whatever the settings say; only kubox takes both from the settings.
StateDetail settingsToStateDetail(const kubernetesSettings& s) {
  StateDetail d;
  if (s.KubernetesMode == "kubeadm" || s.KubernetesMode == "kubox") {
    d.Mode = s.KubernetesMode;
  } else {
    Log().Errorf("unknown settings.KubernetesMode: '%s' defaulting to kubeadm\n", s.KubernetesMode);
    d.Mode = "kubeadm";
  }
  if (d.Mode == "kubeadm") {
    d.NodeCount = 1;
    d.Version = "v1.32.2";
  } else {
    d.NodeCount = s.KubernetesNodesCount;
    d.Version = s.KubernetesNodesVersion;
  }
  return d;
}

// pki is built from options, and configLoader from both. Members are initialised in the order the
// class declares them, so that order has to stay options, pki, configLoader.
manager::manager(Options o, std::shared_ptr<component::Factory> factory)
    : options(std::move(o)),
      pki(std::make_shared<pki::PKI>(options.pkiDir)),
      configLoader(pki, options.kubeconfig) {
  settings = component::NewSettings<kubernetesSettings>(factory);
  networkSettings_ = component::NewSettings<networkSettings>(factory);
  publish = component::RegisterPublisher<ipc::ipcstream::Event>(factory, component::Source{"kubernetes"});
  publishKubernetesDashboardEvent =
      component::RegisterPublisher<ipc::ipcstream::Event>(factory, component::Source{"kubernetesdashboard"});
  stateSettingsUpdater = component::NewSettingsUpdater<kubernetesStateSettings>("kubernetesManager", factory);
  clusterState = settingsToStateDetail(settings->Get());
}

manager::~manager() {
  auto signal = cancelCurrent("backend stopping");
  std::vector<base::Task> left;
  {
    std::lock_guard g(tasksMu);
    // The list is swapped out so that the joins happen without tasksMu. The tasks lock mutex when
    // they finish, so neither lock may be held while joining.
    left.swap(tasks);
  }
  for (auto& t : left) t.Join();
}

Status manager::status() {
  std::lock_guard g(mutex);
  return status_;
}

StateDetail manager::state() {
  std::lock_guard g(mutex);
  return clusterState;
}

// Decides under the mutex whether the work may start, so two callers cannot both see a free slot.
// The guard gets the status as an argument and must not call status(), which takes the same mutex.
// Refusals come back through the handle, like results.
manager::Completion manager::runOperation(const std::string& name, const Guard& guard, Work work) {
  std::lock_guard g(mutex);
  // Room for one value lets the task leave its result even when nobody is waiting.
  auto done = std::make_shared<base::Channel<base::Error>>(1);
  if (guard) {
    base::Error err = guard(status_);
    if (Errs().Is(err, ErrSkipping())) {
      Log().Infof("skipping operation %q (status: %s)", name, status_);
      done->Close();
      return done;
    }
    if (err) {
      (void)done->TrySend(err);
      done->Close();
      return done;
    }
  }
  if (current) {
    (void)done->TrySend(Errs().Errorf("an operation is already running: %s", name));
    done->Close();
    return done;
  }
  // Not the caller's context: a caller that stops waiting leaves the operation running.
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  // op->done carries no value; closing it tells cancelCurrent that the work has returned.
  auto op = std::make_shared<inflight>(inflight{cancel, std::make_shared<base::Channel<bool>>(0)});
  current = op;
  // Held until the function returns, together with mutex, so the new task cannot clear current
  // before it is in the list.
  std::lock_guard t(tasksMu);
  tasks.emplace_back("kubernetes " + name, [this, name, ctx, op, done, work = std::move(work)] {
    base::Error err = work(ctx);
    {
      std::lock_guard g(mutex);
      // The slot is freed before the handle is closed, so a caller that has waited can start the
      // next operation at once. The comparison avoids clearing an operation that is not this one.
      if (current == op) current.reset();
      (void)done->TrySend(err);
    }
    done->Close();
    // Releases the context once the work is over.
    op->cancel(base::Errorf("operation finished: %s", name));
    op->done->Close();
  });
  return done;
}

// Starts only from stopped or failed to start. Running counts as done, and any other status, such
// as stopping, gives an error.
manager::Completion manager::runStartOperation() {
  return runOperation(
      "start",
      [](const Status& s) -> base::Error {
        if (s == kRunning) return ErrSkipping();
        if (s == kStopped || s == kFailedToStart) return {};
        return Errs().Errorf("cannot start from status: %s", s);
      },
      [this](const base::Context& ctx) { return doStart(ctx); });
}

// Any status but stopped is accepted, including the failed ones. A running operation still blocks
// it, which is why a forced Stop cancels first.
manager::Completion manager::runStopOperation() {
  return runOperation(
      "stop", [](const Status& s) -> base::Error { return s == kStopped ? ErrSkipping() : base::Error(); },
      [this](const base::Context& ctx) { return doStop(ctx); });
}

// Asks the current operation to end and returns a signal that closes once its work has returned;
// with nothing running, the signal is closed already. Cancelling only ends the operation's
// context, so the wait lasts until the work notices.
std::shared_ptr<base::Channel<bool>> manager::cancelCurrent(const std::string& reason) {
  std::lock_guard g(mutex);
  auto signal = std::make_shared<base::Channel<bool>>(0);
  if (!current) {
    signal->Close();
    return signal;
  }
  auto op = current;
  op->cancel(Errs().New(reason));
  std::lock_guard t(tasksMu);
  tasks.emplace_back("kubernetes cancel", [this, op, signal] {
    // Waiting in a task of its own keeps mutex free, which the operation needs in order to finish.
    op->done->Recv();
    {
      std::lock_guard g(mutex);
      if (current == op) current.reset();
    }
    signal->Close();
  });
  return signal;
}

// Takes mutex itself, so it must be called without it. Publishing under the lock keeps the events
// in the order of the status changes.
void manager::updateState(const StatusEvent& event) {
  std::lock_guard g(mutex);
  status_ = event.status;
  stateSettingsUpdater->Update([running = event.status == kRunning](kubernetesStateSettings* s) {
    s->KubernetesRunning = running;
  });
  clusterState.ProgressMessage = event.Message;
  Status published = event.status;
  // Only the published status becomes disabled; status_ stays stopped, so the guards still allow a
  // later start.
  if (published == kStopped) {
    const auto s = settings->Get();
    if (!s.KubernetesEnabled || s.UseWindowsContainers) published = kDisabled;
  }
  auto e = ipc::ipcstream::NewEvent("kubernetes", published, base::json::Any::parse(StateJSON(clusterState)));
  e.Error = event.Error;
  Log().Infof("broadcasting Kubernetes event: %v", e.String());
  publish(e);
}

base::Error manager::Start(const base::Context& ctx) { return waitFor(ctx, runStartOperation()); }

base::Error manager::Stop(const base::Context& ctx, bool force) {
  if (force) {
    auto signal = cancelCurrent("force stop");
    // The stop operation would be refused while the old one holds the slot. If ctx ends during
    // this wait, the old operation has been cancelled but no stop is begun.
    if (!fired(signal, ctx)) return ctx.Cause();
  }
  return waitFor(ctx, runStopOperation());
}

base::Error manager::Reset(const base::Context& ctx) {
  Log().Infof("resetting Kubernetes");
  // This wait does not look at ctx, unlike the one in SwitchMode; ctx counts only for the reset
  // itself.
  cancelCurrent("resetting cluster")->Recv();
  // The three steps call doStop, doReset and doStart directly, because the reset already holds the
  // single slot and a nested runOperation would be refused. The null guard lets it run from any
  // status.
  return waitFor(ctx, runOperation("reset", nullptr, [this](const base::Context& c) -> base::Error {
                   if (auto err = doStop(c)) return Errs().Wrap(err, "stopping Kubernetes before reset");
                   if (auto err = doReset(c)) return Errs().Wrap(err, "resetting Kubernetes");
                   if (auto err = doStart(c)) return Errs().Wrap(err, "starting Kubernetes after reset");
                   Log().Infof("Kubernetes successfully reset");
                   return {};
                 }));
}

base::Error manager::SwitchMode(const base::Context& ctx) {
  Log().Infof("Switching Kubernetes Mode");
  auto signal = cancelCurrent("switching cluster");
  if (!fired(signal, ctx)) return ctx.Cause();
  return waitFor(ctx, runOperation("switch mode", nullptr, [this](const base::Context& c) -> base::Error {
                   if (auto err = doStop(c)) return Errs().Wrapf(err, "stopping Kubernetes from mode %s", state().Mode);
                   if (auto err = doStart(c)) return Errs().Wrapf(err, "starting Kubernetes for mode %s", state().Mode);
                   Log().Infof("Kubernetes has successfully switched mode");
                   return {};
                 }));
}

base::Error manager::PullImages(const base::Context& ctx) {
  return waitFor(ctx, runOperation("pull", nullptr, [this](const base::Context& c) { return pullImages(c); }));
}

// Waits for the cancelled operation to return before the certificates and host configuration are
// removed, so that it is not still using them.
base::Error manager::ResetHostState() {
  auto signal = cancelCurrent("factory reset");
  Log().Infof("waiting for canceled in-flight operation before resetting host state");
  signal->Recv();
  return doResetHostState();
}

// The start is not waited for and its result is dropped; progress and failures reach clients as
// events. On stopping, the current operation is ended and the status set to stopped without
// running doStop.
base::Error manager::HandleEvent(events::Event event) {
  const Status s = status();
  if (event.State == "running") {
    if (s != kRunning && s != kStarting) (void)runStartOperation();
  } else if (event.State == "stopping") {
    if (s != kStopped && s != kStopping) {
      cancelCurrent("backend stopping")->Recv();
      updateState({kStopped, "Kubernetes is stopped", ""});
    }
  }
  return {};
}

// For kubox the cluster is deleted and made again, and host state is left alone. For kubeadm the
// VM's state is reset first, and only after that succeeds the host's.
base::Error manager::doReset(const base::Context& ctx) {
  Log().Infof("resetting VM Kubernetes configuration");
  if (state().Mode == "kubox") {
    if (auto err = deleteKuboxCluster(ctx)) return err;
    return createKuboxCluster(ctx);
  }
  if (auto err = options.vm->ResetKubernetes(ctx)) return Errs().Wrap(err, "resetting VM state");
  if (auto err = doResetHostState()) return Errs().Wrap(err, "resetting host state");
  return {};
}

base::Error manager::doResetHostState() {
  // Held throughout, so no operation can begin while the files are being removed. Nothing called
  // here may use updateState or state().
  std::lock_guard g(mutex);
  Log().Infof("resetting host state");
  pki->Delete();
  if (auto err = configLoader.resetHostConfig()) return Errs().Wrap(err, "resetting host config");
  return {};
}

base::Error manager::ModifyKubernetesDashboardInstallation(const base::Context& ctx) {
  if (settings->Get().KubernetesDashboardEnabled) {
    base::Error err = installKubernetesDashboard(ctx);
    if (err) Log().Errorf("dashboard: install failed %v", err);
    return err;
  }
  base::Error err = uninstallKubernetesDashboard(ctx);
  if (err) Log().Errorf("dashboard: uninstall failed %v", err);
  return err;
}

// A repository in the settings wins, then the proxy when the access policy is on, then the
// default. Without an accessPolicyOn hook the policy counts as off.
std::string manager::imagesRepository() {
  const auto s = settings->Get();
  if (!s.KubernetesImagesRepository.empty()) return s.KubernetesImagesRepository;
  const bool policyOn = options.accessPolicyOn && options.accessPolicyOn(networkSettings_->Get().TunnelryCIDR);
  return policyOn ? kProxyRepository : kDefaultRepository;
}

base::Error manager::pullImages(const base::Context& ctx) {
  const std::string repo = imagesRepository();
  Log().Infof("pulling kubernetes images with repo %s", repo);
  // The proxy repository is pulled by the VM, even when the settings name it explicitly; every
  // other repository goes through the host's engine.
  if (repo == kProxyRepository) {
    osmason::common::client::PullKubernetesRequest req;
    req.MirrorImagesRepo = repo;
    return options.vm->PullKubernetes(ctx, req);
  }
  if (!options.hostPull) return Errs().Wrap(Errs().New("pulls from the host are not available"), "pulling from host");
  return options.hostPull(ctx, repo);
}

HostPull NewHostPull(std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newClient) {
  return [newClient = std::move(newClient)](const base::Context& ctx, const std::string& repo) -> base::Error {
    auto c = newClient();
    if (!c.ok()) return Errs().Wrap(c.error(), "initializing norvak client");
    // Closes the client on every way out. It is declared before engine, so engine is destroyed
    // first, while the client is still open.
    struct Closer {
      std::shared_ptr<engineclient::client::Client> c;
      ~Closer() { c->Close().IgnoreError(); }
    } closer{*c};
    auto auth = authConfigForMirror(repo);
    if (!auth.ok()) return Errs().Wrapf(auth.error(), "loading auth for %q", repo);
    // A default AuthConfig means no login is stored for the repository; credential then stays
    // unset rather than holding an empty record.
    const bool hasAuth = *auth != AuthConfig{};
    Log().Infof("pulling kubernetes images with mirror: %s (auth: %t)", repo, hasAuth);
    std::optional<std::string> credential;
    if (hasAuth) {
      auto text = base::json::Marshal(*auth);
      if (!text.ok()) return Errs().Wrap(text.error(), "marshaling auth config");
      credential = *text;
    }
    auto engine = ::norvak::kubernetes::images::NewEngineImageClient(*c);
    if (auto err = ::norvak::kubernetes::images::PullKubernetes(ctx, *engine, credential, repo)) {
      return Errs().Wrap(err, "pulling from host");
    }
    return {};
  };
}

std::shared_ptr<Manager> NewManager(const base::Context&, const std::shared_ptr<component::Factory>& factory,
                                    const std::shared_ptr<events::Dispatcher>& dispatcher, Options options) {
  auto m = std::make_shared<manager>(std::move(options), factory);
  if (dispatcher) dispatcher->Subscribe(m);
  // Goes through updateState so that clients get a first event, which reads disabled when
  // Kubernetes is off in the settings or Windows containers are in use.
  m->updateState({kStopped, "Kubernetes is stopped", ""});
  return m;
}

}  // namespace norvak::corehost::kubernetes
