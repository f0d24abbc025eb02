/*
 * Exposes proxy control as two route groups and builds the object that asks the user for a proxy
 * login. The Handler group is for the host and works through the proxy manager it is given. The
 * ProxyHandler group is open to any caller and has no manager: it sets and clears a lock kept in
 * proxycontrolstate. The reauthenticator joins two callbacks, one that shows the prompt and one
 * that hands the credentials to the default proxy manager.
 */
#include "common/cmd/corehost/internal/handlers/httpproxy/httpproxy.h"

#include "base/describe.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/proxycontrolstate/proxycontrolstate.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/reauth.h"

namespace norvak::corehost::handlers::httpproxy {

// The body of a lock: its duration in nanoseconds.
struct Info {
  int64_t timeout = 0;
};
// The description and the tag together let Bind fill the field from the JSON key timeout.
BOOST_DESCRIBE_STRUCT(Info, (), (timeout))
NORVAK_TAGS(Info, {"timeout", R"(json:"timeout")"})

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/http-proxy/norvak-url",
       [this](ipc::Session& s) { return s.JsonResponse(UrlForNorvakCom(s.RequestContext())); }, {AllowHost}},
      {Method::POST, "/http-proxy/localhost",
       [this](ipc::Session& s) {
         auto url = StartLocalhostHttpProxy(s.RequestContext());
         // A failed start answers 403, the same status as a caller refused by the access rule, but
         // with the manager's error.
         if (!url.ok()) return s.Forbidden(url.error());
         return s.JsonResponse(*url);
       },
       {AllowHost}},
      {Method::DELETE, "/http-proxy/localhost",
       [this](ipc::Session& s) {
         if (base::Error err = StopLocalhostHttpProxy(s.RequestContext())) return s.Forbidden(err);
         return s.OK();
       },
       {AllowHost}},
  };
}

std::string Handler::UrlForNorvakCom(const base::Context&) { return manager_->URLForNorvakCom(); }

base::Result<std::string> Handler::StartLocalhostHttpProxy(const base::Context&) {
  return manager_->StartLocalhostHTTPProxy();
}

base::Error Handler::StopLocalhostHttpProxy(const base::Context&) { return manager_->StopLocalhostHTTPProxy(); }

std::vector<ipc::Route> ProxyHandler::Routes() {
  using ipc::Method;
  return {
      {Method::POST, "/proxy/lock",
       [this](ipc::Session& s) {
         Info info;
         // Returns before the lock is touched, so a malformed body leaves it as it was.
         if (base::Error err = s.Bind(info)) return s.BadRequest(err);
         LockProxy(s.RequestContext(), info.timeout).IgnoreError();  // the lock cannot fail
         return s.OK();
       },
       {AllowAny}},
      {Method::POST, "/proxy/unlock",
       [this](ipc::Session& s) {
         UnlockProxy(s.RequestContext()).IgnoreError();  // nor can the unlock
         return s.OK();
       },
       {AllowAny}},
  };
}

base::Error ProxyHandler::LockProxy(const base::Context&, int64_t timeout) {
  // The number counts nanoseconds, so 10000000001 asks for just over ten seconds.
  proxycontrolstate::LockProxy(base::Duration(std::chrono::nanoseconds(timeout)));
  return {};
}

base::Error ProxyHandler::UnlockProxy(const base::Context&) {
  proxycontrolstate::UnlockProxy();
  return {};
}

std::shared_ptr<systemproxy::reauthenticator> NewProxyLoginReauthenticator(notify::UIOpener ui) {
  return std::make_shared<systemproxy::askUserReauthenticator>(
      [ui](const base::Context& ctx, const std::string& proxy) -> base::Result<systemproxy::ProxyLogin> {
        auto login = notify::PromptUserForProxyLogin(ctx, ui, proxy);
        // A prompt that fails is an error, while a user who cancels gives an ordinary login with
        // Cancelled set, so the two cases stay apart.
        if (!login.ok()) return login.error();
        return systemproxy::ProxyLogin{login->Username, login->Password, login->Cancelled};
      },
      [](const std::string& proxy, const std::string& user, const std::string& password) {
        // The default manager is looked up when there are credentials to store, not when the
        // reauthenticator is made, so making it does not depend on that manager.
        return systemproxy::updateProxyCredentials(*systemproxy::DefaultManager(), proxy, user, password);
      });
}

}  // namespace norvak::corehost::handlers::httpproxy
