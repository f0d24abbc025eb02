/*
 * Serves the application's own routes: quitting, fatal errors, uninstalling, resetting, and
 * reading, changing and streaming the settings. Operations on the application go to the app
 * manager, while two settings views supply current records and report changes. A changed
 * application record is kept in latest under latestMu, and a separate task publishes it in grouped
 * form. Outgoing records pass through a masking step for proxy passwords, and a masked address
 * that comes back in a change request is swapped for the stored one before it is applied. Handlers
 * are to be created with NewHandler, which also hooks up the change callbacks.
 */
#include "common/cmd/corehost/internal/handlers/app/app.h"

#include <utility>

#include "base/describe.h"
#include "base/json.h"
#include "base/stack.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::handlers::app {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("apphandler");
  return log;
}

const errordef::Helper& Errs() {
  static const errordef::Helper helper = errordef::NewHelper("apphandler", {});
  return helper;
}

constexpr size_t kStacksBytes = 1 << 20;

// Where the password of an address's user information starts and ends, or npos when the
// address carries none. Addresses come with or without a scheme ("user:pw@proxy:3128").
std::pair<size_t, size_t> passwordSpan(std::string_view address) {
  size_t start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = address.find_first_of("/?#", start);
  std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  // The last @ ends the user information and the first colon before it starts the password, so a
  // password that itself holds @ or : is covered whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {std::string_view::npos, 0};
  return {start + colon + 1, start + at};
}

// Proxy addresses of the record, with the passwords they carry.
std::vector<std::string> proxyAddresses(const Settings& s) {
  return {s.OverrideProxyHTTP.Value, s.OverrideProxyHTTPS.Value, s.ContainersOverrideProxyHTTP,
          s.ContainersOverrideProxyHTTPS};
}

// Walks objects and arrays down to their strings and replaces a masked address with the stored one
// whose masked form is the same. Text that matches no stored address stays as it is.
void restoreMaskedPasswords(base::json::Any& v, const std::vector<std::string>& stored) {
  if (v.is_object() || v.is_array()) {
    for (auto& member : v) restoreMaskedPasswords(member, stored);
    return;
  }
  if (!v.is_string()) return;
  const std::string& text = v.get_ref<const std::string&>();
  if (text.find(kMaskedPassword) == std::string::npos) return;
  for (const std::string& address : stored) {
    // An address equal to the text is passed over, since putting it in would change nothing. The
    // loop has to end after the assignment: text refers into v and is no longer valid once v is
    // overwritten.
    if (address != text && MaskProxyPassword(address) == text) {
      v = address;
      return;
    }
  }
}

// Logs the stacks of every task when ctx outlives the limit; the operation itself goes on.
void startWatchdog(const base::Context& ctx, base::Duration limit, std::string heading) {
  base::ProcessTasks().Go("app watchdog", [ctx, limit, heading = std::move(heading)](const base::Context& tasks) {
    // bounded ends at the limit or with the process's tasks, whichever comes first. The loop
    // checks it every 100 ms while waiting for ctx, so the watchdog does not linger after the
    // operation.
    auto [bounded, cancel] = base::WithTimeout(tasks, limit);
    while (!ctx.WaitFor(std::chrono::milliseconds(100))) {
      if (bounded.IsDone()) break;
    }
    cancel();
    // An operation that finished, or a shutdown of the process's tasks, leaves no entry in the
    // log.
    if (ctx.IsDone() || tasks.IsDone()) return;
    Log().Infof("%s\n%s\n", heading, base::AllStacksText(kStacksBytes));
  });
}

}  // namespace

void RestoreMaskedPasswords(corehost::app::ChangeRequest& changes, const std::vector<std::string>& stored) {
  for (auto& [key, value] : changes) restoreMaskedPasswords(value, stored);
}

std::string MaskProxyPassword(const std::string& address) {
  auto [begin, end] = passwordSpan(address);
  if (begin == std::string::npos) return address;
  return address.substr(0, begin) + std::string(kMaskedPassword) + address.substr(end);
}

FlatSettings ToFlatSettings(const Settings& s) {
  base::json::Any record = base::json::Any::parse(base::json::Marshal(s).value());
  FlatSettings flat;
  base::ForEachField(s, [&](std::string_view name, const base::StructTag& tag, const auto& value) {
    // The key is the tag up to its first comma: name,omitempty gives name. An empty key falls back
    // to the field's own name, and a key of - leaves the field out.
    std::string key(tag.Lookup("json").value_or(name));
    key = key.substr(0, key.find(','));
    if (key.empty()) key = name;
    if (key == "-") return;
    using T = std::decay_t<decltype(value)>;
    if constexpr (backend::app::Lockable<T>) {
      flat[key] = value.GetLockableValue();
    } else {
      // A field that marshalling left out appears as null, so its key is still present.
      flat[key] = record.contains(key) ? record[key] : base::json::Any();
    }
  });
  for (auto& [key, value] : flat) {
    // Leaving off the first letter matches both Proxy and proxy in a key. Strings without a
    // password pass through unchanged.
    if (value.is_string() && key.find("roxy") != std::string::npos) {
      value = MaskProxyPassword(value.get<std::string>());
    }
  }
  return flat;
}

namespace {

GroupedSettings maskGrouped(GroupedSettings g) {
  g.Vm.Proxy.Http.Value = MaskProxyPassword(g.Vm.Proxy.Http.Value);
  g.Vm.Proxy.Https.Value = MaskProxyPassword(g.Vm.Proxy.Https.Value);
  return g;
}

}  // namespace

Handler::Handler(base::Context backendCtx, CancelBackend cancel,
                 std::shared_ptr<component::Settings<Settings>> settings,
                 std::shared_ptr<component::Settings<DaemonSettingsValues>> daemonSettings,
                 std::shared_ptr<corehost::app::App> manager, WatchdogLimits limits)
    : backendCtx(std::move(backendCtx)),
      cancelBackend(std::move(cancel)),
      settings(std::move(settings)),
      daemonSettings(std::move(daemonSettings)),
      events(ipc::NewEvents()),
      appManager(std::move(manager)),
      limits(limits) {}

// The callbacks are removed before the event stream stops, so that settings changes are no longer
// reported to a handler being taken down.
Handler::~Handler() {
  if (settings) settings->OnChanges(nullptr);
  if (daemonSettings) daemonSettings->OnChanges(nullptr);
  events->Stop();
}

void Handler::watchChanges() {
  // The callback runs under the settings lock: publishing happens on a task of its own.
  // Every publication carries the newest record a callback was given, whatever order the
  // publishing tasks run in.
  std::weak_ptr<Handler> weak = weak_from_this();
  // Callback and task both hold a weak pointer, so neither keeps the handler alive; a task that
  // runs after the handler is gone does nothing.
  auto publish = [weak] {
    base::ProcessTasks().Go("publish app settings", [weak](const base::Context&) {
      if (auto h = weak.lock()) h->publishNewSettings(h->backendCtx).IgnoreError();
    });
  };
  if (settings) {
    settings->OnChanges([weak, publish](const Settings&, const Settings& fresh) {
      if (auto h = weak.lock()) {
        std::lock_guard g(h->latestMu);
        h->latest = fresh;
      }
      publish();
    });
  }
  if (daemonSettings) {
    daemonSettings->OnChanges([publish](const DaemonSettingsValues&, const DaemonSettingsValues&) { publish(); });
  }
}

std::shared_ptr<Handler> NewHandler(base::Context backendCtx, CancelBackend cancel,
                                    std::shared_ptr<component::Factory> factory,
                                    std::shared_ptr<corehost::app::App> manager, WatchdogLimits limits) {
  auto h = std::make_shared<Handler>(std::move(backendCtx), std::move(cancel),
                                     component::NewSettings<Settings>(factory),
                                     component::NewSettings<DaemonSettingsValues>(factory), std::move(manager),
                                     limits);
  // This cannot move into the constructor: weak_from_this gives an empty pointer until a
  // shared_ptr owns the object.
  h->watchChanges();
  return h;
}

std::vector<ipc::Route> Handler::Routes() {
  auto bind = [this](base::Error (Handler::*f)(ipc::Session&)) {
    return [this, f](ipc::Session& s) { return (this->*f)(s); };
  };
  using ipc::Method;
  // Callers in the VM may read the settings; changing them, following their events and ending or
  // resetting the application are left to host callers. /app/settings and /app/settings/grouped
  // give the same answer to a GET.
  return {
      {Method::POST, "/app/quit", bind(&Handler::quit), {AllowHost}},
      {Method::POST, "/app/fatal", bind(&Handler::fatal), {AllowHost}},
      {Method::POST, "/app/uninstall", bind(&Handler::uninstall), {AllowHost}},
      {Method::POST, "/app/reset", bind(&Handler::reset), {AllowHost}},
      {Method::GET, "/app/settings/flat", bind(&Handler::getFlatSettings), {AllowAny}},
      {Method::GET, "/app/settings/grouped", bind(&Handler::getGroupedSettings), {AllowAny}},
      {Method::POST, "/app/settings",
       WithBody<corehost::app::ChangeRequest>([this](ipc::Session& s, corehost::app::ChangeRequest& changes) {
         return UpdateSettings(s.RequestContext(), std::move(changes));
       }),
       {AllowHost}},
      {Method::GET, "/app/settings/events", bind(&Handler::streamSettings), {AllowHost}},
      {Method::GET, "/app/settings", bind(&Handler::getGroupedSettings), {AllowAny}},
  };
}

base::Error Handler::publishNewSettings(const base::Context& ctx) {
  // A context that is done counts as success with nothing published, so a change task that runs
  // after the backend was cancelled ends quietly.
  if (ctx.IsDone()) return {};
  Settings current = settings->Get();
  {
    // The view may not hold the record its last callback announced yet.
    std::lock_guard g(latestMu);
    if (latest) current = *latest;
  }
  GroupedSettings g = maskGrouped(appManager->ConvertToGroupedSettings(current));
  base::Error err = events->Publish(ipc::Payload(g));
  if (err) Log().Errorf("publishing app settings: %v", err);
  return err;
}

base::Error Handler::QuitNorvakDesktop(const base::Context& ctx) {
  startWatchdog(ctx, limits.quit, "still quitting after the time limit, stacks of all tasks:");
  // The empty error marks an ordinary quit, in contrast to ReportFatalError. The watchdog is
  // started first so that it is already in place when the cancellation takes hold.
  cancelBackend({});
  return {};
}

base::Error Handler::ReportFatalError(const base::Context& ctx, const std::string& message) {
  cancelBackend(Errs().Errorf("fatal error reported: %s", message));
  // Blocks until the request's context ends, so the caller gets no answer before that.
  ctx.Wait();
  return {};
}

base::Error Handler::UninstallNorvakDesktop(const base::Context& ctx) {
  return appManager->Uninstall(ctx, settings->Get().DataFolder);
}

base::Error Handler::ResetNorvakDesktop(const base::Context& parent) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "handlers.app.resetAndRestartEngine");
  startWatchdog(ctx, limits.reset, "still resetting the application after the time limit, stacks of all tasks:");
  base::Error err = appManager->ResetWithRestart(ctx);
  span.End();
  return err;
}

base::Result<FlatSettings> Handler::GetFlatSettings(const base::Context&) { return ToFlatSettings(settings->Get()); }

GroupedSettings Handler::GetGroupedSettings(const base::Context& ctx) {
  return maskGrouped(appManager->GetGroupedSettings(ctx));
}

base::Result<GroupedSettings> Handler::UpdateSettings(const base::Context& parent,
                                                      corehost::app::ChangeRequest changes) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "handlers.app.applySettings");
  // Clients read masked addresses and may send them back untouched. Restoring has to come before
  // the manager sees the changes, or the mask would be applied as the new password.
  RestoreMaskedPasswords(changes, proxyAddresses(settings->Get()));
  auto [result, err] = appManager->UpdateSettings(ctx, changes);
  span.End();
  if (err) return err;
  return maskGrouped(static_cast<GroupedSettings&>(result));
}

base::Error Handler::quit(ipc::Session& s) { return s.Error(QuitNorvakDesktop(s.RequestContext())); }

base::Error Handler::fatal(ipc::Session& s) {
  std::string message;
  // An empty body is allowed and reports a fatal error without a message; a body that is present
  // has to bind to a string.
  if (!s.Context().Body().empty()) {
    if (base::Error err = s.Bind(message)) return s.BadRequest(err);
  }
  return s.Error(ReportFatalError(s.RequestContext(), message));
}

base::Error Handler::uninstall(ipc::Session& s) { return s.Error(UninstallNorvakDesktop(s.RequestContext())); }

base::Error Handler::reset(ipc::Session& s) { return s.Error(ResetNorvakDesktop(s.RequestContext())); }

base::Error Handler::getFlatSettings(ipc::Session& s) { return Answer(s, GetFlatSettings(s.RequestContext())); }

base::Error Handler::getGroupedSettings(ipc::Session& s) { return s.JsonResponse(GetGroupedSettings(s.RequestContext())); }

base::Error Handler::streamSettings(ipc::Session& s) {
  // The current settings are published before this caller is attached to the stream. If that
  // fails, the answer is an internal error and no stream is opened.
  if (base::Error err = publishNewSettings(s.RequestContext())) return s.InternalError(err);
  return events->Stream(s);
}

}  // namespace norvak::corehost::handlers::app
