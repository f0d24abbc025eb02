#include "common/cmd/corehost/internal/handlers/notify/notify.h"

#include <map>
#include <mutex>

#include "base/channel.h"
#include "base/format.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/uuid.h"

namespace norvak::corehost::handlers::notify {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("notifyHandler");
  return log;
}

base::Error notFound(std::string message) {
  return base::Error(std::make_shared<ipc::IPCError>(base::Error::New(std::move(message)), 404, ""));
}

// The questions waiting for their answer, for the whole process.
struct messageBox {
  std::shared_ptr<base::Channel<std::string>> listener;
  std::string optoutID;
};
struct promptProxyLogin {
  std::shared_ptr<base::Channel<ProxyLogin>> listener;
};

std::mutex boxesLock;
std::map<std::string, messageBox>& boxes() {
  static auto* m = new std::map<std::string, messageBox>;
  return *m;
}
std::mutex promptsLock;
std::map<std::string, promptProxyLogin>& prompts() {
  static auto* m = new std::map<std::string, promptProxyLogin>;
  return *m;
}

base::Error answerPrompt(const std::string& id, ProxyLogin login) {
  std::lock_guard lock(promptsLock);
  auto it = prompts().find(id);
  if (it == prompts().end()) return notFound("unknown proxy login prompt ID " + id);
  if (!it->second.listener->TrySend(std::move(login))) return notFound("duplicate proxy login prompt ID " + id);
  return {};
}

class settingsAlerter : public Alerter {
 public:
  explicit settingsAlerter(std::shared_ptr<alert::Alert> a) : a(std::move(a)) {}
  bool IsOptedOut(const std::string& id) override { return a->IsOptedOut(id); }
  void OptOutMessageBox(const std::string& id) override { a->OptOutMessageBox(id); }

 private:
  std::shared_ptr<alert::Alert> a;
};

}  // namespace

std::shared_ptr<Alerter> SettingsAlerter(std::shared_ptr<alert::Alert> alert) {
  return std::make_shared<settingsAlerter>(std::move(alert));
}

base::Result<ProxyLogin> PromptUserForProxyLogin(const base::Context& ctx, const UIOpener& electron,
                                                 const std::string& proxy) {
  const std::string id = telemetry::NewUUID();
  auto listener = std::make_shared<base::Channel<ProxyLogin>>(1);
  {
    std::lock_guard lock(promptsLock);
    prompts()[id] = {listener};
  }
  auto forget = [&id] {
    std::lock_guard lock(promptsLock);
    prompts().erase(id);
  };
  if (base::Error err = electron("proxy-login", {"--proxy=" + proxy, "--id=" + id})) {
    forget();
    return base::Errorf("opening proxy login prompt: %w", err);
  }
  auto answer = listener->Recv(ctx);
  forget();
  if (!answer) return ctx.Err();
  return *answer;
}

Handler::Handler(std::shared_ptr<Alerter> alert, base::Context backendCtx)
    : alert(std::move(alert)), events(ipc::NewEvents()), backendCtx(std::move(backendCtx)) {}

Handler::~Handler() { events->Stop(); }

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::POST, "/notify/messagebox/display",
       WithBody<backend::notify::MessageBox>(
           [this](ipc::Session& s, const backend::notify::MessageBox& box) -> base::Result<backend::notify::MessageBoxResponse> {
             auto clicked =
                 DisplayMessageBox(s.RequestContext(), box.Buttons, box.Description, box.Kind, box.OptoutID, box.Title);
             if (!clicked.ok()) return clicked.error();
             return backend::notify::MessageBoxResponse{clicked->label, clicked->id, false};
           }),
       {AllowHost}},
      {Method::POST, "/notify/messagebox/response",
       WithBody<backend::notify::MessageBoxResponse>(
           [this](ipc::Session& s, const backend::notify::MessageBoxResponse& response) {
             return HandleMessageBoxResponse(s.RequestContext(), response.ButtonClicked, response.Id, response.Optout);
           }),
       {AllowHost}},
      {Method::GET, "/notify/messagebox/events", [this](ipc::Session& s) { return events->Stream(s); }, {AllowHost}},
      {Method::POST, "/notify/httpproxy/password",
       WithBody<backend::notify::Credentials>([this](ipc::Session& s, const backend::notify::Credentials& credentials) {
         return SubmitProxyLogin(s.RequestContext(), credentials);
       }),
       {AllowHost}},
      {Method::POST, "/notify/httpproxy/abort",
       WithBody<backend::notify::PasswordPrompt>([this](ipc::Session& s, const backend::notify::PasswordPrompt& prompt) {
         return AbortProxyLogin(s.RequestContext(), prompt.Id);
       }),
       {AllowHost}},
  };
}

base::Result<Handler::Clicked> Handler::DisplayMessageBox(const base::Context& ctx,
                                                          const std::vector<MessageBoxButton>& buttons,
                                                          const std::string& description, const std::string& kind,
                                                          const std::string& optoutID, const std::string& title) {
  // The user may take as long as the caller waits; a caller that has gone, or a backend that
  // stops, ends the wait: nobody would read the answer, and a waiting request would hold the
  // backend API's stop for ever.
  auto [waiting, cancel] = base::WithCancel(backendCtx);
  base::ScopedCancel done(cancel);
  auto stop = base::AfterFunc(ctx, cancel);
  auto clicked = display(waiting, {buttons, description, kind, optoutID, title});
  stop();
  return clicked;
}

base::Result<Handler::Clicked> Handler::display(const base::Context& waitCtx, const backend::notify::MessageBox& box) {
  const std::string& optoutID = box.OptoutID;
  if (!optoutID.empty() && alert->IsOptedOut(optoutID)) {
    Log().Infof("opted out from %s", optoutID);
    return Clicked{};
  }
  const std::string id = telemetry::NewUUID();
  // One slot: the one answer is handed over without waiting, even to a display that gave up.
  auto listener = std::make_shared<base::Channel<std::string>>(1);
  {
    std::lock_guard lock(boxesLock);
    boxes()[id] = {listener, optoutID};
  }
  backend::notify::MessageBoxRequest request{id, box};
  if (base::Error err = events->Publish(ipc::Payload(request))) return base::Errorf("publishing message box: %w", err);
  auto label = listener->Recv(waitCtx);
  if (!label) {
    std::lock_guard lock(boxesLock);
    boxes().erase(id);
    return waitCtx.Err();
  }
  return Clicked{*label, id};
}

base::Error Handler::HandleMessageBoxResponse(const base::Context&, const std::string& buttonClicked,
                                              const std::string& id, bool optout) {
  std::lock_guard lock(boxesLock);
  auto it = boxes().find(id);
  if (it == boxes().end()) return notFound("message box id not found: " + id);
  if (optout) alert->OptOutMessageBox(it->second.optoutID);
  (void)it->second.listener->TrySend(buttonClicked);
  boxes().erase(it);
  return {};
}

base::Result<std::string> Handler::DisplayQuestion(const base::Context& ctx, const base::Error& err) {
  return showDialog(ctx, err, "question");
}

base::Result<std::string> Handler::DisplayError(const base::Context& ctx, const base::Error& err, bool) {
  return showDialog(ctx, err, "error");
}

base::Result<std::string> Handler::showDialog(const base::Context& ctx, const base::Error& err, const std::string& kind) {
  errordef::DesktopError desktop = errordef::FindRecovery(err);
  auto message = desktop->UserFriendlyErrorMessage();
  errordef::RecoveryPtr recovery = desktop->Recovery();
  std::vector<MessageBoxButton> buttons;
  if (desktop->HasRecoveryActions()) {
    for (const auto& label : recovery->ActionLabels()) buttons.push_back({label, ""});
  } else {
    buttons.push_back({"Quit", ""});
  }
  // The box stays up after the caller gives up; its late answer lands in this buffered queue
  // and is dropped with it.
  struct outcome {
    std::string label;
    base::Error err;
  };
  auto done = std::make_shared<base::Channel<outcome>>(1);
  base::ProcessTasks().Go("message box", [this, done, buttons, message, kind](const base::Context& process) {
    auto clicked = display(process, {buttons, message.Message, kind, "", message.Title});
    if (!clicked.ok()) {
      (void)done->TrySend({"", base::Errorf("displaying service not running notification: %w", clicked.error())});
    } else {
      (void)done->TrySend({clicked->label, {}});
    }
  });
  auto got = done->Recv(ctx);
  if (!got) return base::ErrCanceled;
  if (got->err) return got->err;
  if (got->label == "Quit") return std::string("Quit");
  if (recovery) return recovery->GetActionForLabel(got->label);
  return std::string("Unknown");
}

base::Error Handler::SubmitProxyLogin(const base::Context&, const backend::notify::Credentials& credentials) {
  Log().Infof("updating proxy credentials with ID %s username %s", credentials.Id, credentials.Username);
  return answerPrompt(credentials.Id, {credentials.Username, credentials.Password, credentials.Cancelled});
}

base::Error Handler::AbortProxyLogin(const base::Context&, const std::string& id) {
  Log().Infof("user cancelled proxy login with ID %s", id);
  return answerPrompt(id, {"", "", true});
}

}  // namespace norvak::corehost::handlers::notify
