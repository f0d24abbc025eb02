/*
 * Brings the Windows privileged service into line with the settings: Configure looks once at
 * whether the service runs, decides whether it is needed, and then either starts it or stops it.
 * Starting goes through a question to the user, a check of the user's group membership, the start
 * itself and a wait until the service reports that it runs. Failures that the user can act on
 * carry a recovery from the catalogue, chosen by whether the WSL engine is enabled. Start mode,
 * hosts file and stop failures are logged and do not fail Configure.
 */
#include "common/cmd/corehost/internal/rootless/rootless.h"

#include <chrono>

#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::rootless {
namespace {

using namespace std::chrono_literals;

// Built on first use, so it does not depend on the initialisation order of other translation
// units.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("rootless", {});
  return h;
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("rootless");
  return l;
}

// A span over one step, ended with the step.
class span {
 public:
  // Calls made with the member ctx, not with parent, are traced as children of this span.
  span(const base::Context& parent, const char* name) {
    auto [c, s] = telemetry::StartSpan(parent, name);
    ctx = c;
    s_ = s;
  }
  ~span() { s_.End(); }
  base::Context ctx;

 private:
  telemetry::Span s_;
};

}  // namespace

// Configure returns this one unwrapped when the user chooses to quit.
const base::Error ErrQuit = base::Error::New("quit");
const base::Error ErrServiceNotRunning = base::Error::New("service is not running");

// All six are dereferenced later without a check, so none may be null.
RootlessManager::RootlessManager(std::shared_ptr<component::Settings<rootlessSettings>> settings,
                                 std::shared_ptr<component::SettingsUpdater<rootlessSettings>> settingsUpdater,
                                 std::shared_ptr<windows::wmi::WmiInfo> wmi,
                                 std::shared_ptr<windows::serviceclient::Client> serviceClient,
                                 std::shared_ptr<engines::ErrorReporter> errorReporter,
                                 std::shared_ptr<UserManager> userManager)
    : settings_(std::move(settings)),
      settingsUpdater_(std::move(settingsUpdater)),
      wmi_(std::move(wmi)),
      serviceClient_(std::move(serviceClient)),
      errorReporter_(std::move(errorReporter)),
      userManager_(std::move(userManager)) {}

// A failed WMI query counts as not running, so false does not prove that the service is stopped.
// States other than "Running", such as a pending start, give false too.
bool RootlessManager::IsServiceRunning(const base::Context& ctx) {
  span s(ctx, "rootless_is_service_running");
  auto svc = wmi_->GetWin32Service(serviceClient_->ServiceName());
  if (!svc.ok()) {
    log().Warnf("could not get state: %v", svc.error());
    return false;
  }
  return svc->State == "Running";
}

// With the WSL engine disabled the service is always required. With it enabled and the other three
// settings off, the Windows containers daemon decides, and a daemon that does not answer counts as
// not running.
bool RootlessManager::rootlessRequired(const base::Context& ctx, const rootlessSettings& s) {
  auto [daemonRunning, err] = serviceClient_->IsWindowsContainersServiceRunning(ctx);
  if (err) {
    log().Warn("windows containers daemon did not respond, assuming that the service is not running or not installed");
    daemonRunning = false;
  }
  return s.AlwaysRunService || !s.WSLEngineEnabled || s.UseWindowsContainers || daemonRunning ||
         s.RunWinServiceInWslMode;
}

base::Error RootlessManager::Configure(const base::Context& ctx) {
  log().Info("configuring privileged service");
  const bool running = IsServiceRunning(ctx);
  // One snapshot serves the whole run, so the decision and the choice of recovery rest on the same
  // values.
  const rootlessSettings s = settings_->Get();
  if (rootlessRequired(ctx, s)) {
    if (!running) {
      base::Error notRunning =
          errs().WithRecovery(ErrServiceNotRunning, s.WSLEngineEnabled ? recovery::NorvakServiceNotRunningWSL
                                                                       : recovery::NorvakServiceNotRunning);
      auto action = recover(ctx, notRunning);
      if (!action.ok()) return errs().Wrap(action.error(), "configuring privileged service");
      // Actions other than quit and continue fall through to the membership check and the start.
      if (*action == engines::kActionQuit) return ErrQuit;
      if (*action == engines::kActionContinue) {
        // Continuing without the service counts as success. Clearing this setting keeps it from
        // requiring the service next time, though the other conditions of rootlessRequired still
        // can.
        settingsUpdater_->Update([](rootlessSettings* r) { r->RunWinServiceInWslMode = false; });
        return {};
      }
    }
    // Checked even when the service already runs, and before any start, so a user outside the
    // group gets the matching recovery and no service is started.
    if (auto err = checkGroupMembership()) {
      if (base::Is(err, ErrGroupMembershipNotPropagated)) {
        return errs().WithRecovery(err, s.WSLEngineEnabled ? recovery::NorvakServiceGroupMembershipLogoutRequiredWsl
                                                           : recovery::NorvakServiceGroupMembershipLogoutRequired);
      }
      if (base::Is(err, ErrNotGroupMember)) {
        return errs().WithRecovery(err, s.WSLEngineEnabled ? recovery::NorvakServiceGroupMembershipMissingWSL
                                                           : recovery::NorvakServiceGroupMembershipMissing);
      }
      return errs().Wrap(err, "configuring privileged service");
    }
    if (!running) {
      log().Info("service is not running, starting service");
      if (auto err = startService(ctx)) return errs().Wrap(err, "configuring privileged service");
    }
    // The service is running by now, so a failure here costs only the start mode and is not
    // returned.
    if (auto err = setServiceStartMode(ctx, "auto")) log().Warnf("setting start mode: %v", err);
    if (s.WSLEngineEnabled && s.RunWinServiceInWslMode) {
      if (auto err = serviceClient_->DNSRefreshHosts(ctx)) log().Warnf("refreshing hosts file: %v", err);
    }
  } else if (running) {
    if (auto err = setServiceStartMode(ctx, "demand")) log().Warnf("setting start mode: %v", err);
    log().Info("service is not required, stopping service");
    if (auto err = stopService(ctx)) log().Warnf("stopping service: %v", err);
  }
  return {};
}

// Success passes through Wrap as well, so an empty error has to stay empty. Configure matches the
// cause with base::Is, which must still find it under the added text.
base::Error RootlessManager::checkGroupMembership() {
  return errs().Wrap(userManager_->CheckGroupMembership(kGroupName), "checking group membership");
}

// Returns the action the user chose; an error means that the question itself could not be
// completed, not that the user declined.
base::Result<std::string> RootlessManager::recover(const base::Context& ctx, const base::Error& err) {
  span s(ctx, "rootless_recover");
  auto action = errorReporter_->ReportErrorToUser(s.ctx, err);
  if (!action.ok()) {
    log().Warnf("recovery failed to complete: %v", action.error());
    return errs().Wrap(action.error(), "reporting error to user");
  }
  return action;
}

base::Error RootlessManager::startService(const base::Context& ctx) {
  span s(ctx, "rootless_start_service");
  if (auto err = serviceClient_->StartService(s.ctx)) {
    // A refused elevation prompt gets the same recovery as a service found not running, so the
    // user is offered a way on instead of a bare failure.
    if (base::Is(err, windows::serviceclient::ErrUserDeniedAdminPrivileges)) {
      return errs().WithRecovery(errs().Wrap(err, "starting service"), settings_->Get().WSLEngineEnabled
                                                                           ? recovery::NorvakServiceNotRunningWSL
                                                                           : recovery::NorvakServiceNotRunning);
    }
    return errs().Wrap(err, "starting service");
  }
  return errs().Wrap(waitForServiceState(s.ctx, "Running"), "starting service");
}

base::Error RootlessManager::stopService(const base::Context& ctx) {
  span s(ctx, "rootless_stop_service");
  if (auto err = serviceClient_->Exit(s.ctx)) return errs().Wrap(err, "stopping service");
  // Running out of time is only logged, so an empty error means that Exit succeeded, not that the
  // service was seen to stop.
  if (auto err = waitForServiceState(s.ctx, "Stopped")) {
    log().Warnf("%s did not stop successfully: %v", serviceClient_->ServiceName(), err);
  }
  return {};
}

base::Error RootlessManager::setServiceStartMode(const base::Context& ctx, const std::string& mode) {
  span s(ctx, "rootless_set_service_start_mode");
  log().Infof("setting start mode to %s", mode);
  return errs().Wrap(serviceClient_->StartMode(s.ctx, mode), "setting service start mode");
}

// Polls about once a second for at most 10 seconds. desired has to be "Running" or "Stopped" in
// any letter case, since no other state is produced here and another text would always time out.
base::Error RootlessManager::waitForServiceState(const base::Context& ctx, const std::string& desired) {
  span s(ctx, "rootless_wait_for_service");
  log().Infof("waiting for state: %s", desired);
  auto [wctx, cancel] = base::WithTimeout(s.ctx, 10s);
  base::ScopedCancel release(cancel);
  for (;;) {
    std::string state = IsServiceRunning(wctx) ? "Running" : "Stopped";
    // The pause comes between reading the state and comparing it, so even a state already reached
    // takes a second to confirm. A service that comes up after 3.5 s is seen by the read at about
    // 4 s, and the wait returns at about 5 s. The end of the caller's context is reported as a
    // timeout too.
    if (wctx.WaitFor(1s)) return errs().Errorf("timeout waiting for service state: %s", desired);
    if (base::EqualFold(state, desired)) break;
  }
  log().Infof("service has reached the desired state: %s", desired);
  return {};
}

std::shared_ptr<RootlessManager> NewManager(const std::shared_ptr<component::Factory>& factory,
                                            std::shared_ptr<windows::serviceclient::Client> serviceClient,
                                            std::shared_ptr<engines::ErrorReporter> errorReporter,
                                            std::shared_ptr<windows::wmi::WmiInfo> wmi,
                                            std::shared_ptr<UserManager> userManager) {
  // The settings view and the updater come from the same factory. The constructor takes its
  // arguments in a different order from this function.
  return std::make_shared<RootlessManager>(component::NewSettings<rootlessSettings>(factory),
                                           component::NewSettingsUpdater<rootlessSettings>("rootless", factory),
                                           std::move(wmi), std::move(serviceClient), std::move(errorReporter),
                                           std::move(userManager));
}

}  // namespace norvak::corehost::rootless
