#include "common/cmd/corehost/internal/handlers/registry/registry.h"

#include "base/regex.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/backend/registry/registry.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::handlers::registry {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("registry");
  return log;
}

const base::Regexp& tokenPattern() {
  static const base::Regexp re = base::Regexp::MustCompile(R"(\(token:.*\))");
  return re;
}

const base::Regexp& orgPattern() {
  static const base::Regexp re = base::Regexp::MustCompile(R"(the.*organization\.)");
  return re;
}

}  // namespace

std::string redactForAnswer(const std::string& text) {
  return tokenPattern().ReplaceAllLiteralString(obfuscate::ObfuscateString(text), "(token:<TOKEN>)");
}

std::string redactForReport(const std::string& text) {
  return orgPattern().ReplaceAllLiteralString(redactForAnswer(text), "the <ORG> organization.");
}

Handler::Handler(std::shared_ptr<auth::Authenticator> client, std::function<void(const std::string&)> report)
    : client_(std::move(client)), report_(std::move(report)) {}

base::Error Handler::error(const base::Error& err, const std::string& path) {
  if (!err) return {};
  if (report_ && err.Message().find("invalid csrfToken") == std::string::npos) {
    report_(path + ": " + redactForReport(err.Message()));
  }
  const std::string answered = redactForAnswer(err.Message());
  if (answered == err.Message()) return err;
  return base::Error::New(answered);
}

std::vector<ipc::Route> Handler::Routes() {
  using backend::registry::Auth0Info;
  using backend::registry::Message;
  using M = ipc::Method;
  auto exclusive = [this](std::string path, std::string wrap, std::function<base::Error(const base::Context&)> call) {
    return [this, path, wrap, call](ipc::Session& s) {
      std::unique_lock l(m_);
      base::Error err = call(s.RequestContext());
      if (err && !wrap.empty()) err = base::Wrap(err, wrap);
      return Answer(s, error(err, path));
    };
  };
  return {
      // Shared: token reads at once must reach the service together, which refreshes for them
      // all in one flight; queued here, each would refresh a short-lived token in turn.
      {M::GET, "/registry/token",
       [this](ipc::Session& s) {
         std::shared_lock l(m_);
         return Answer(s, client_->GetAccessToken(s.RequestContext()));
       },
       {AllowHost}},
      {M::POST, "/registry/credstore-updated",
       exclusive("/registry/credstore-updated", "getting credential helper update",
                 [this](const base::Context& ctx) {
                   Log().Info("credentials store has been updated, restoring PAT/pwd login");
                   return client_->AutoLogin(ctx);
                 }),
       {AllowAny}},
      {M::GET, "/registry/info",
       [this](ipc::Session& s) {
         std::shared_lock l(m_);
         return s.JsonResponse(client_->MakeInfo());
       },
       {AllowHost}},
      {M::GET, "/registry/is-logged-in",
       [this](ipc::Session& s) {
         std::shared_lock l(m_);
         return s.JsonResponse(client_->IsLoggedIn());
       },
       {AllowAny}},
      {M::GET, "/registry/login-session",
       [this](ipc::Session& s) {
         std::shared_lock l(m_);
         return s.JsonResponse(client_->GetLoginSession(s.RequestContext()));
       },
       {AllowAny}},
      {M::GET, "/registry/signup-session",
       [this](ipc::Session& s) {
         std::shared_lock l(m_);
         return s.JsonResponse(client_->GetSignupSession(s.RequestContext()));
       },
       {AllowAny}},
      {M::POST, "/registry/logout",
       exclusive("/registry/logout", "logging out", [this](const base::Context& ctx) { return client_->LogOut(ctx); }),
       {AllowAny}},
      // The URL-scheme handler that posts the callback link runs on the host; a caller in the
      // VM could otherwise complete a pending sign-in with its own account's code.
      {M::POST, "/registry/complete-login",
       WithBody<backend::registry::Session>([this](ipc::Session& s, backend::registry::Session& body) {
         std::unique_lock l(m_);
         base::Error err = client_->LoginFromURL(s.RequestContext(), body.Url);
         return error(err ? base::Wrap(err, "logging in from URL") : err, "/registry/complete-login");
       }),
       {AllowHost}},
      {M::POST, "/registry/open-login",
       WithBody<Auth0Info>([this](ipc::Session& s, Auth0Info& body) {
         std::unique_lock l(m_);
         if (auto err = client_->CheckCredstore(s.RequestContext())) return error(err, "/registry/open-login");
         return error(client_->OpenBrowserForLogIn(s.RequestContext(),
                                                   auth::authentication::SignInParameters{body.LoginHint, body.Connection}),
                      "/registry/open-login");
       }),
       {AllowAny}},
      {M::POST, "/registry/open-signup",
       exclusive("/registry/open-signup", "",
                 [this](const base::Context& ctx) {
                   if (auto err = client_->CheckCredstore(ctx)) return err;
                   Log().Info("open browser for signup");
                   return client_->OpenBrowserForSignup(ctx);
                 }),
       {AllowAny}},
      {M::GET, "/registry/state", [this](ipc::Session& s) { return client_->StreamState(s); }, {AllowHost}},
      {M::POST, "/registry/state/reset",
       exclusive("/registry/state/reset", "resetting login status",
                 [this](const base::Context& ctx) { return client_->InitSSECache(ctx); }),
       {AllowHost}},
      {M::POST, "/registry/state",
       WithBody<Message>([this](ipc::Session& s, Message& body) {
         return client_->PushNotification(s.RequestContext(), {{"message", body.Message}, {"type", body.Type}});
       }),
       {AllowAny}},
  };
}

}  // namespace norvak::corehost::handlers::registry
