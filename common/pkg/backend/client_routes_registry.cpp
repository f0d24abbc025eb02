// The backend client's routes for sign-in, registry access and Kubernetes.
// One file per route group, so that each compiles only the codecs of its own records.

#include "common/pkg/backend/client.h"

namespace norvak::backend {

// ---- sign-in and registry access ----

base::Error Client::CompleteLogin(const base::Context& ctx, const registry::Session& session) {
  return Call(ctx, Verb::POST, "/registry/complete-login", session);
}
base::Result<registry::NorvakHubInfo> Client::GetLoginInfo(const base::Context& ctx) {
  return Fetch<registry::NorvakHubInfo>(ctx, Verb::GET, "/registry/info");
}
base::Result<registry::Session> Client::GetLoginSession(const base::Context& ctx) {
  return Fetch<registry::Session>(ctx, Verb::GET, "/registry/login-session");
}
base::Result<registry::Session> Client::GetSignupSession(const base::Context& ctx) {
  return Fetch<registry::Session>(ctx, Verb::GET, "/registry/signup-session");
}
base::Error Client::OpenBrowserForLogin(const base::Context& ctx, const registry::Auth0Info& info) {
  return Call(ctx, Verb::POST, "/registry/open-login", info);
}
base::Error Client::PostToNotificationCenter(const base::Context& ctx, const registry::Message& message) {
  return Call(ctx, Verb::POST, "/registry/state", message);
}
base::Result<registryaccess::Policy> Client::GetRegistryAccess(const base::Context& ctx) {
  return Fetch<registryaccess::Policy>(ctx, Verb::GET, "/registry/access");
}

// ---- Kubernetes ----

base::Result<kubernetes::State> Client::GetKubernetesState(const base::Context& ctx) {
  return Fetch<kubernetes::State>(ctx, Verb::GET, "/kubernetes");
}
base::Result<kubernetes::RunKubernetesDashboardResponse> Client::RunKubernetesDashboard(const base::Context& ctx) {
  return Fetch<kubernetes::RunKubernetesDashboardResponse>(ctx, Verb::POST, "/kubernetes/dashboard/run");
}

}  // namespace norvak::backend
