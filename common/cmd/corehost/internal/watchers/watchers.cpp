#include "common/cmd/corehost/internal/watchers/watchers.h"

#include "base/format.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/registry.h"

namespace norvak::corehost::watchers {
namespace {

using platform::RegistryRoot;

constexpr size_t kApprovalSize = 12;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("watchers");
  return log;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("watchers", {});
  return h;
}

bool isNotExist(const base::Error& err) { return base::Is(err, platform::ErrRegistryNotExist) || base::IsNotExist(err); }

// The approval value as found (read), or nothing when the key or the value is missing.
base::Result<std::optional<std::vector<uint8_t>>> readApproval(const char* whenReading) {
  auto key = platform::OpenKey(RegistryRoot::CurrentUser, kApprovalKey);
  if (!key.ok()) {
    if (isNotExist(key.error())) return std::optional<std::vector<uint8_t>>();
    return base::Wrap(key.error(), base::Sprintf("opening registry key %s to get binary value", kApprovalKey));
  }
  auto value = key->GetBinaryValue(kValueName);
  key->Close().IgnoreError();
  if (!value.ok()) {
    if (isNotExist(value.error())) return std::optional<std::vector<uint8_t>>();
    return base::Wrap(value.error(), base::Sprintf(whenReading, kApprovalKey));
  }
  // The value is read into a buffer of the approval's size: anything longer does not fit.
  if (value->size() > kApprovalSize) {
    return base::Wrap(base::Error::New("More data is available."), base::Sprintf(whenReading, kApprovalKey));
  }
  return std::optional<std::vector<uint8_t>>(std::move(*value));
}

}  // namespace

Watcher::Watcher(std::function<void(base::Error)> cancelCause, std::shared_ptr<component::Settings<settings>> view,
                 std::shared_ptr<component::SettingsUpdater<settings>> updater)
    : cancelCause(std::move(cancelCause)), view(std::move(view)), settingsUpdater(std::move(updater)) {}

Watcher::~Watcher() {
  loop.Join();
  // Its callback may still be handing over an error on a channel of this object.
  keyWatcher.reset();
}

base::Error Watcher::Initialize() {
  auto dir = paths::InstallPaths().DirParts({});
  if (!dir.ok()) return base::Wrap(dir.error(), "getting app path");
  appPath = *dir + "/Norvak Desktop.exe";
  return {};
}

base::Error Watcher::Start(const base::Context& ctx) {
  Log().Info("starting registry startup key watcher");
  auto created = platform::CreateKey(RegistryRoot::CurrentUser, kApprovalKey);
  if (!created.ok()) {
    return base::Wrap(
        base::Wrap(created.error(), base::Sprintf("could not create key %s to ensure registry key", kApprovalKey)),
        "starting registry startup key watcher");
  }
  if (*created) Log().Infof("created registry key at path '%s' because it did not exist", kApprovalKey);
  // The loop's own context: ending it also releases a change callback waiting to hand over an error.
  auto [loopCtx, endLoop] = base::WithCancel(ctx);
  keyWatcher = windows::registry::NewRegistryKeyWatcher(kApprovalKey);
  auto ended = keyWatcher->Watch(loopCtx, [this, loopCtx = loopCtx] { handleStartupKeyChange(loopCtx); });
  if (!ended.ok()) {
    endLoop();
    return base::Wrap(ended.error(), "starting registry startup key watcher");
  }
  auto notify = view->Notify();
  loop = base::ChannelWatch("registry startup key watcher", loopCtx, {ended->get(), &callbackErrors, notify.get()},
                            [this, loopCtx = loopCtx, endLoop = endLoop, ended = *ended, notify] {
                              base::Error failure;
                              const auto next = watchStep(loopCtx, *ended, *notify, failure);
                              if (next != base::ChannelWatch::kEnd) return next;
                              if (failure) {
                                base::Error err = errs().Wrap(failure, "registry startup key watcher error");
                                Log().Errorf("%v", err);
                                cancelCause(err);
                              }
                              endLoop();
                              keyWatcher->Stop();
                              return base::ChannelWatch::kEnd;
                            });
  return {};
}

// One turn of the watch; at its end, failure tells whether an error ended it.
base::ChannelWatch::Next Watcher::watchStep(const base::Context& ctx, base::Channel<base::Error>& ended,
                        base::Channel<settings>& notify, base::Error& failure) {
  std::optional<settings> wanted;
  bool done = false;
  int fired = base::TrySelect({base::SelectCase::Recv<base::Error>(ended,
                                                                   [&](std::optional<base::Error> e) {
                                                                     failure = e.value_or(base::Error());
                                                                     done = true;
                                                                   }),
                               base::SelectCase::Recv<base::Error>(callbackErrors,
                                                                   [&](std::optional<base::Error> e) {
                                                                     failure = e.value_or(base::Error());
                                                                     done = true;
                                                                   }),
                               base::SelectCase::Recv<settings>(notify, [&](std::optional<settings> s) {
                                 if (s) {
                                   wanted = *s;
                                 } else {
                                   done = true;  // notification ended
                                 }
                               })});
  if (fired < 0) return ctx.IsDone() ? base::ChannelWatch::kEnd : base::ChannelWatch::kWait;
  if (done) return base::ChannelWatch::kEnd;
  if (!wanted) return base::ChannelWatch::kAgain;
  auto current = getAutoStart();
  if (!current.ok()) {
    failure = current.error();
    return base::ChannelWatch::kEnd;
  }
  if (comparedForTesting) comparedForTesting(*current, wanted->AutoStart);
  if (*current == wanted->AutoStart) return base::ChannelWatch::kAgain;
  if (base::Error err = setAutoStart(wanted->AutoStart)) {
    failure = err;
    return base::ChannelWatch::kEnd;
  }
  return base::ChannelWatch::kAgain;
}

void Watcher::handleStartupKeyChange(const base::Context& ctx) {
  Log().Info("notifying auto start");
  auto approved = getSystemStartup();
  if (!approved.ok()) {
    callbackErrors.Send(base::Wrap(approved.error(), "getting system startup"), ctx).IgnoreError();
    return;
  }
  settingsUpdater->Update([state = *approved](settings* s) { s->AutoStart = state; });
}

base::Result<bool> Watcher::getAutoStart() {
  auto key = platform::OpenKey(RegistryRoot::CurrentUser, kRunKey);
  if (!key.ok()) {
    if (isNotExist(key.error())) return false;
    return base::Wrap(base::Wrap(key.error(), base::Sprintf("opening registry key %s to get binary value", kRunKey)),
                      "getting autostart");
  }
  auto value = key->GetStringValue(kValueName);
  key->Close().IgnoreError();
  // Only whether it is there counts, whatever its type.
  if (!value.ok() && value.error() != platform::ErrUnexpectedType) {
    if (isNotExist(value.error())) return false;
    return base::Wrap(base::Wrap(value.error(), base::Sprintf("getting registry key %s value", kRunKey)),
                      "getting autostart");
  }
  auto approved = getSystemStartup();
  if (!approved.ok()) return base::Wrap(approved.error(), "getting autostart");
  return *approved;
}

base::Result<bool> Watcher::getSystemStartup() {
  auto value = readApproval("getting registry key %s value");
  if (!value.ok()) return base::Wrap(value.error(), "getting system startup");
  if (!*value || (*value)->empty()) return true;
  return ((**value)[0] & 1) == 0;
}

base::Error Watcher::setAutoStart(bool enabled) {
  Log().Infof("setting auto start %t", enabled);
  if (base::Error err = platform::SetStringValue(RegistryRoot::CurrentUser, kRunKey, kValueName, appPath + " -Autostart")) {
    return base::Wrap(base::Wrap(err, base::Sprintf("setting registry key %s string value", kRunKey)),
                      base::Sprintf("setting %s", kRunKey));
  }
  auto found = readApproval("checking registry key %s exists to set binary value");
  if (!found.ok()) return base::Wrap(found.error(), base::Sprintf("setting %s", kApprovalKey));
  std::vector<uint8_t> approval(kApprovalSize, 0);
  if (*found) std::copy((*found)->begin(), (*found)->end(), approval.begin());
  approval[0] = enabled ? 0 : 1;
  if (base::Error err = platform::SetBinaryValue(RegistryRoot::CurrentUser, kApprovalKey, kValueName, approval)) {
    return base::Wrap(base::Wrap(err, base::Sprintf("setting registry key %s binary value", kApprovalKey)),
                      base::Sprintf("setting %s", kApprovalKey));
  }
  return {};
}

std::shared_ptr<Watcher> newWatcher(const std::shared_ptr<component::Factory>& factory,
                                    std::function<void(base::Error)> cancelCause) {
  return std::make_shared<Watcher>(std::move(cancelCause), component::NewSettings<settings>(factory),
                                   component::NewSettingsUpdater<settings>("watchers", factory));
}

}  // namespace norvak::corehost::watchers
