#include "common/cmd/corehost/internal/report/report.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/json_any.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/pipe.h"

namespace norvak::corehost::report {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("report");
  return log;
}

bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

struct errorMessage {
  std::string Title;
  std::string Message;
};

}  // namespace

// What the window reads with GET /error.
struct errorAnswer {
  std::string Title;
  std::string Message;
  std::string Error;
  std::vector<std::string> Actions;
  bool Unhandled = false;
  bool AllowDiagnostics = false;
};
BOOST_DESCRIBE_STRUCT(errorAnswer, (), (Title, Message, Error, Actions, Unhandled, AllowDiagnostics))
NORVAK_TAGS(errorAnswer, {"Title", R"(json:"title")"}, {"Message", R"(json:"message")"}, {"Error", R"(json:"error")"},
            {"Actions", R"(json:"actions")"}, {"Unhandled", R"(json:"unhandled")"},
            {"AllowDiagnostics", R"(json:"allowDiagnostics")"})

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("report", {});
  return h;
}

const base::Error& ErrUnattended() {
  static const base::Error err = errs().New("unattended mode - force original error return");
  return err;
}

base::Error Redacted(const base::Error& err) {
  if (!err) return err;
  return errs().Obfuscate(err, [](std::string_view text) { return obfuscate::ObfuscateString(text); });
}

telemetrylink::Tabs Redacted(const telemetrylink::Tabs& tabs) {
  telemetrylink::Tabs out;
  for (const auto& [tab, values] : tabs) {
    for (const auto& [key, value] : values) out[tab][key] = obfuscate::ObfuscateKV(key, value);
  }
  return out;
}

namespace {

// One shown error: the window's API and its answer.
class errorServer {
 public:
  errorServer(base::Error err, std::vector<std::string> actions, errorMessage message, bool unhandled,
              bool allowDiagnostics, std::shared_ptr<telemetrylink::Telemetry> tracker)
      : err(std::move(err)),
        recoveryActions(std::move(actions)),
        message(std::move(message)),
        unhandled(unhandled),
        allowDiagnostics(allowDiagnostics),
        tracker(std::move(tracker)) {}

  base::Result<std::string> run(const base::Context& ctx, const std::string& socketPath, const WindowOpener& open,
                                const UIRunning& uiRunning, bool unattended, std::chrono::milliseconds pollEvery,
                                ipc::Handler* diagnostics);

 private:
  std::vector<ipc::Route> routes();

  base::Error err;
  std::vector<std::string> recoveryActions;
  errorMessage message;
  bool unhandled;
  bool allowDiagnostics;
  std::shared_ptr<telemetrylink::Telemetry> tracker;
  base::CancelFunc cancel;
  std::mutex m;
  std::string selectedAction;
};

std::vector<ipc::Route> errorServer::routes() {
  const std::vector<ipc::InterceptorFunc> any{handlers::AllowAny};
  auto get_error = [this](ipc::Session& s) {
    errorAnswer a{message.Title, message.Message, err ? Redacted(err).Message() : "", recoveryActions, unhandled,
                  allowDiagnostics};
    return s.JsonResponse(a);
  };
  auto post_action = [this](ipc::Session& s) -> base::Error {
    base::json::Any body;
    if (base::Error e = base::json::Unmarshal(s.Context().Body(), body); e || !body.is_object()) {
      return s.BadRequest(e ? e : base::Error::New("expected a JSON object"));
    }
    auto it = body.find("action");
    if (it == body.end() || !it->is_string()) return s.InternalError(errs().New("missing action"));
    const std::string action = it->get<std::string>();
    if (std::find(recoveryActions.begin(), recoveryActions.end(), action) == recoveryActions.end()) {
      return s.InternalError(errs().New("invalid action"));
    }
    {
      std::lock_guard lock(m);
      selectedAction = action;
    }
    base::Error ok = s.OK();
    cancel();
    return ok;
  };
  auto post_track = [this](ipc::Session& s) -> base::Error {
    base::json::Any body;
    if (base::Error e = base::json::Unmarshal(s.Context().Body(), body); e || !body.is_object()) {
      return s.BadRequest(e ? e : base::Error::New("expected a JSON object"));
    }
    base::json::Any event{{"Action", body.value("action", "")}, {"Context", body.value("context", "")}};
    // What the window says about the error itself is not trusted: it is the shown one.
    event["Error"] = err ? Redacted(err).Message() : "";
    errordef::DesktopError found = errordef::FindRecovery(err);
    event["RecoveryId"] = found && found->HasRecovery() ? found->Recovery()->GetId() : "";
    tracker->TrackEvent("ErrorDialog", event);
    return s.OK();
  };
  return {{ipc::Method::GET, "/error", get_error, any},
          {ipc::Method::POST, "/action", post_action, any},
          {ipc::Method::POST, "/track", post_track, any}};
}

base::Result<std::string> errorServer::run(const base::Context& ctx, const std::string& socketPath,
                                           const WindowOpener& open, const UIRunning& uiRunning, bool unattended,
                                           std::chrono::milliseconds pollEvery, ipc::Handler* diagnostics) {
  auto listener = platform::ListenPipe(socketPath);
  if (!listener.ok()) return errs().Wrap(listener.error(), "creating listener");
  std::shared_ptr<netconn::SocketListener> l = std::move(*listener);
  auto server = ipc::NewServer("ErrorReportAPI", "report");
  server->RegisterRoutes(routes());
  if (diagnostics) server->RegisterHandlers({diagnostics});
  Log().Infof("error server listening on %s", l->Addr());

  auto [exchange, cancel_exchange] = base::WithCancel(ctx);
  cancel = cancel_exchange;
  auto [group, fail] = base::WithCancelCause(exchange);
  std::mutex first_m;
  base::Error first;
  auto failWith = [&, fail = fail](base::Error e) {
    {
      std::lock_guard lock(first_m);
      if (!first) first = e;
    }
    fail(e);
  };

  base::Task serving("error server", [&, group = group] {
    base::Error e = server->Run(group, *l);
    if (e && !group.IsDone() && !isCancellation(e)) failWith(errs().Wrap(e, "running the error server"));
  });
  base::Task window("error window", [&, group = group] {
    if (base::Error e = open(group)) {
      failWith(errs().Wrap(e, "opening error window"));
      return;
    }
    if (unattended) return;
    while (!group.WaitFor(pollEvery)) {
      auto running = uiRunning();
      if (!running.ok()) {
        failWith(errs().Wrap(running.error(), "checking for running norvak desktop frontend"));
        return;
      }
      if (!*running) {
        cancel();
        return;
      }
    }
  });
  group.Wait();
  Log().Info("context done, closing error server");
  l->Close().IgnoreError();
  serving.Join();
  window.Join();

  if (first && !isCancellation(first)) {
    Log().Warnf("error server error: %v", first);
    return first;
  }
  std::lock_guard lock(m);
  return selectedAction;
}

}  // namespace

errorDisplay::errorDisplay(bool unattended, std::string socketPath, WindowOpener openErrorWindow, UIRunning uiRunning,
                           std::shared_ptr<telemetrylink::Telemetry> tracker)
    : unattended(unattended),
      socketPath(std::move(socketPath)),
      openErrorWindow(std::move(openErrorWindow)),
      uiRunning(std::move(uiRunning)),
      tracker(std::move(tracker)) {}

base::Result<std::string> errorDisplay::DisplayError(const base::Context& ctx, const base::Error& err,
                                                     bool unhandled) {
  std::unique_lock lock(mutex, std::try_to_lock);
  // One window at a time: a second error is let through.
  if (!lock.owns_lock()) return std::string("Continue");
  errordef::DesktopError found = errordef::FindRecovery(err);
  errordef::RecoveryPtr r = found ? found->Recovery() : nullptr;
  errorMessage msg{"Something went wrong", Redacted(err).Message()};
  std::vector<std::string> actions;
  if (r) {
    auto [title, message] = r->UserMessage();
    msg = {title, message};
    for (const auto& a : r->ActionLabels()) actions.push_back(a);
  }
  if (actions.empty()) actions = {"Quit"};
  bool allowDiagnostics = true;
  base::Error shown = err;
  if (r && r->GetId() == recovery::NorvakServiceNotRunning->GetId()) {
    allowDiagnostics = false;
    unhandled = false;
    shown = {};
  }
  errorServer server(shown, actions, msg, unhandled, allowDiagnostics, tracker);
  auto result = server.run(ctx, socketPath, openErrorWindow, uiRunning, unattended, pollEvery, diagnostics.get());
  if (auto socket = platform::PipeSocketPath(socketPath); socket.ok() && ::unlink(socket->c_str()) != 0 &&
                                                          errno != ENOENT) {
    Log().Warnf("removing error server socket: %v", base::PathErrno("remove", *socket, errno));
  }
  return result;
}

errorReport::errorReport(std::shared_ptr<NotifyError> notifier, std::shared_ptr<telemetrylink::Telemetry> reports,
                         bool unattended)
    : notifier(std::move(notifier)), reports(std::move(reports)), unattended(unattended) {}

base::Result<std::string> errorReport::ReportErrorToUser(const base::Context& ctx, const base::Error& err) {
  Log().Infof("reporting error to user: %v", err);
  errordef::DesktopError found = errordef::FindRecovery(err);
  const bool unhandled = !(found && found->HasRecovery());
  base::Error final_form = err;
  std::string label;
  auto send = [&] {
    telemetrylink::Tabs tabs;
    if (!label.empty()) tabs["Component"]["selectedRecoveryAction"] = label;
    if (unhandled) {
      reports->UserIsBlocked(Redacted(final_form), Redacted(tabs));
    } else {
      reports->FYI(Redacted(final_form), Redacted(tabs));
    }
  };
  if (unattended) {
    send();
    return ErrUnattended();
  }
  if (unhandled) final_form = errs().WithRecovery(err, recovery::UnhandledError);
  auto chosen = notifier->DisplayError(ctx, final_form, unhandled);
  if (!chosen.ok()) {
    send();
    reports->FYI(Redacted(chosen.error()), {});
    return chosen.error();
  }
  label = *chosen;
  send();
  return label;
}

}  // namespace norvak::corehost::report
