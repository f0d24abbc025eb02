/*
 * Serves the install screen and links it to start-up, which can block until the user finishes or
 * cancels. Finish applies the command-line choices, stores the settings and then signals a
 * one-slot channel that the waiting side reads; cancel sets a flag and sends the same signal. A
 * separate event stream carries installation states, fed by the integrity checker's callback and
 * by each repair that gets to its end. The destructor detaches the callback before it stops the
 * stream.
 */
#include "common/cmd/corehost/internal/handlers/install/install.h"

#include "base/format.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::handlers::install {
namespace {

class platformChecker : public IntegrityChecker {
 public:
  base::Result<State> CheckInstall(const base::Context&) override { return State{}; }
  base::Error Repair(const base::Context&) override { return {}; }
  void OnStateChange(std::function<base::Error(const State&)>) override {}
};

class platformCLI : public CLIConfiguration {
 public:
  base::Error Apply(const base::Context&, const CLIChoices&) override { return {}; }
};

}  // namespace

std::shared_ptr<IntegrityChecker> PlatformIntegrityChecker() { return std::make_shared<platformChecker>(); }
std::shared_ptr<CLIConfiguration> PlatformCLIConfiguration() { return std::make_shared<platformCLI>(); }

Handler::Handler(std::shared_ptr<CLIConfiguration> cmdline, std::shared_ptr<IntegrityChecker> integrity,
                 std::shared_ptr<report::ErrorReporter> errorReporter,
                 std::shared_ptr<component::SettingsUpdater<settings>> settings)
    : events(ipc::NewEvents()),
      cmdline(std::move(cmdline)),
      integrity(std::move(integrity)),
      errorReporter(std::move(errorReporter)),
      settings_(std::move(settings)) {
  // The member is named through this because the parameter of the same name has already been moved
  // from and is null. The callback holds its own share of the event stream and not the handler, so
  // it does not reach into a handler that is being destroyed.
  this->integrity->OnStateChange([events = events](const State& s) { return events->Publish(ipc::Payload(s)); });
}

Handler::~Handler() {
  // An empty callback unregisters the handler; it comes first so that the checker has no callback
  // left to publish with once the stream stops. Checker implementations must therefore accept an
  // empty function.
  integrity->OnStateChange(nullptr);
  events->Stop();
}

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory,
                                    std::shared_ptr<CLIConfiguration> cmdline,
                                    std::shared_ptr<IntegrityChecker> integrity,
                                    std::shared_ptr<report::ErrorReporter> errorReporter) {
  return std::make_shared<Handler>(std::move(cmdline), std::move(integrity), std::move(errorReporter),
                                   component::NewSettingsUpdater<settings>("install", factory));
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  // Adapts the operations that take no body and return only an error. The inner lambda copies the
  // member pointer, since it outlives this call.
  auto plain = [this](base::Error (Handler::*op)(const base::Context&)) {
    return [this, op](ipc::Session& s) { return s.Error((this->*op)(s.RequestContext())); };
  };
  // Every route admits host callers only.
  return {
      {Method::POST, "/install/finish",
       WithBody<backend::install::Settings>([this](ipc::Session& s, const backend::install::Settings& body) {
         return FinishInstall(s.RequestContext(), body);
       }),
       {AllowHost}},
      {Method::POST, "/install/cancel", plain(&Handler::CancelInstall), {AllowHost}},
      {Method::GET, "/install/check",
       [this](ipc::Session& s) { return Answer(s, CheckInstall(s.RequestContext())); },
       {AllowHost}},
      {Method::POST, "/install/repair", plain(&Handler::RepairInstall), {AllowHost}},
      {Method::GET, "/install/events", [this](ipc::Session& s) { return events->Stream(s); }, {AllowHost}},
      {Method::POST, "/install/onboard", plain(&Handler::SetUserOnboarded), {AllowHost}},
  };
}

// A signal nobody has taken yet stands for this one too: finishing never waits.
void Handler::wake() { (void)waitChan.TrySend(true); }

base::Error Handler::FinishInstall(const base::Context& ctx, const backend::install::Settings& s) {
  // The values are matched to the fields by position, so a change to the order in CLIChoices must
  // be repeated here. The two false values are cliHints and composeV1Alias, and the true one is
  // fromInstallScreen.
  CLIChoices choices{s.NorvakBinInstallPath, s.EnableDefaultNorvakSocket, s.EnableIntegrityCheck,
                     s.EnablePrivilegedPorts, false, false, true, s.ConfigureShellCompletion};
  // Applied before anything is stored: on failure the settings stay as they were, the install
  // screen remains due and start-up keeps waiting, so the user can try again.
  if (base::Error err = cmdline->Apply(ctx, choices)) return err;
  settings_->Update([&](settings* st) {
    st->NorvakBinInstallPath = s.NorvakBinInstallPath;
    st->EnableDefaultNorvakSocket = s.EnableDefaultNorvakSocket;
    st->EnableIntegrityCheck = s.EnableIntegrityCheck;
    st->WslInstallMode = s.WslInstallMode;
    // The privileged ports choice has a different name in the settings, as it has in CLIChoices,
    // where it is requireHelper.
    st->RequireCorvane = s.EnablePrivilegedPorts;
    st->ShowInstallScreen = false;
  });
  // Sent after the update, so a woken start-up finds the new settings in place.
  wake();
  return {};
}

base::Error Handler::CancelInstall(const base::Context&) {
  // Set before the signal, so whoever wakes can already read it. Nothing clears it again, and a
  // later finish leaves it true.
  cancelled = true;
  wake();
  return {};
}

// Takes the signal out of the channel, so one signal ends one wait, and a signal sent before the
// wait began ends it at once. The result is dropped: callers learn of a cancel from Cancelled()
// and must check ctx themselves to notice that it ended.
void Handler::WaitForFinish(const base::Context& ctx) { (void)waitChan.Recv(ctx); }

base::Result<State> Handler::CheckInstall(const base::Context& ctx) { return integrity->CheckInstall(ctx); }

base::Error Handler::RepairInstall(const base::Context& ctx) {
  if (base::Error err = integrity->Repair(ctx)) {
    static const errordef::Helper errs = errordef::NewHelper("install", {});
    base::Error shown =
        errs.WithRecovery(errs.Wrap(err, "failed to repair the configuration"), recovery::RecoveryIntegrityRepairFailed);
    // Only a failure to show the error ends the repair here; the user's reply is not used. Once
    // the error has been shown, the code goes on to publish a valid state and the request
    // succeeds.
    if (auto reported = errorReporter->ReportErrorToUser(ctx, shown); !reported.ok()) {
      return base::Errorf("reporting error to user: %w", reported.error());
    }
  }
  State valid;
  valid.Valid = true;
  if (base::Error err = events->Publish(ipc::Payload(valid))) return base::Errorf("publishing state: %w", err);
  return {};
}

base::Error Handler::SetUserOnboarded(const base::Context&) {
  // Changes this one field and sends no signal, so onboarding neither ends the wait nor touches
  // the install choices.
  settings_->Update([](settings* st) { st->DisplayedOnboarding = true; });
  return {};
}

}  // namespace norvak::corehost::handlers::install
