// The backend client's routes for installation, host, constants, questions to the user and dashboard navigation.
// One file per route group, so that each compiles only the codecs of its own records.

#include "common/pkg/backend/client.h"
#include "common/pkg/backend/constants/constants.h"

namespace norvak::backend {

// ---- installation, host and constants ----

base::Result<install::State> Client::CheckInstall(const base::Context& ctx) {
  // CheckInstall reads the state with a GET, while FinishInstall below sends the chosen settings
  // and returns nothing but an error.
  return Fetch<install::State>(ctx, Verb::GET, "/install/check");
}
base::Error Client::FinishInstall(const base::Context& ctx, const install::Settings& settings) {
  return Call(ctx, Verb::POST, "/install/finish", settings);
}
base::Result<constants::Constants> Client::GetConstants(const base::Context& ctx) {
  return Fetch<constants::Constants>(ctx, Verb::GET, "/constants");
}
base::Result<constants::Enforcement> Client::GetEnforcement(const base::Context& ctx) {
  return Fetch<constants::Enforcement>(ctx, Verb::GET, "/enforcement");
}
base::Result<versions::Versions> Client::GetVersions(const base::Context& ctx) {
  return Fetch<versions::Versions>(ctx, Verb::GET, "/versions");
}
base::Result<system::Editor> Client::GetDefaultEditor(const base::Context& ctx) {
  // Shares its route with OpenDefaultEditor; the verb alone tells them apart, GET to read the
  // editor and POST to open a path with it.
  return Fetch<system::Editor>(ctx, Verb::GET, "/system/editor");
}
base::Result<system::Editor> Client::OpenDefaultEditor(const base::Context& ctx, const std::string& path,
                                                       const std::string& wslDistro) {
  // The path is sent even when empty, but an empty wslDistro is left out entirely, so the server
  // can tell "no distribution" by the parameter's absence. Both values travel in the query and the
  // POST has no body. The answer is the editor record, as for the GET on this route.
  return Fetch<system::Editor>(ctx, Verb::POST,
                               Query().Always("path", path).IfSet("wslDistro", wslDistro).Apply("/system/editor"));
}
base::Result<system::HostInfo> Client::GetSystemInfo(const base::Context& ctx) {
  return Fetch<system::HostInfo>(ctx, Verb::GET, "/system/info");
}
base::Result<certificates::Certificates> Client::GetCertificates(const base::Context& ctx) {
  return Fetch<certificates::Certificates>(ctx, Verb::GET, "/certificates");
}
base::Result<telemetry::TelemetryConfig> Client::GetTelemetryConfig(const base::Context& ctx) {
  return Fetch<telemetry::TelemetryConfig>(ctx, Verb::GET, "/telemetry");
}
base::Error Client::SetCurrentTestInfo(const base::Context& ctx, const tests::TestInfo& info) {
  // Passes the record as the JSON body; there is no answer to decode, so a plain error is enough.
  return Call(ctx, Verb::POST, "/tests/info", info);
}

// ---- questions to the user ----

base::Result<notify::MessageBoxResponse> Client::DisplayMessageBox(const base::Context& ctx,
                                                                   const notify::MessageBox& box) {
  // A POST with both a body and a decoded answer: the box goes out and the response record comes
  // back as the result of the same call.
  return Fetch<notify::MessageBoxResponse>(ctx, Verb::POST, "/notify/messagebox/display", box);
}
base::Error Client::HandleMessageBoxResponse(const base::Context& ctx, const notify::MessageBoxResponse& response) {
  // Sends the record type that DisplayMessageBox returns, here in the other direction, as a
  // request body.
  return Call(ctx, Verb::POST, "/notify/messagebox/response", response);
}
base::Error Client::AbortProxyLogin(const base::Context& ctx, const notify::PasswordPrompt& prompt) {
  // Ends the prompt without credentials and therefore posts the prompt record itself;
  // SubmitProxyLogin posts the credentials to a sibling route.
  return Call(ctx, Verb::POST, "/notify/httpproxy/abort", prompt);
}
base::Error Client::SubmitProxyLogin(const base::Context& ctx, const notify::Credentials& credentials) {
  return Call(ctx, Verb::POST, "/notify/httpproxy/password", credentials);
}

// ---- dashboard navigation ----

base::Error Client::OpenDevEnvironments(const base::Context& ctx, const dashboard::Request& request) {
  // The request record is the JSON body of the navigation calls here; where to navigate is decided
  // by the route.
  return Call(ctx, Verb::POST, "/dashboard/dev-envs", request);
}
base::Error Client::OpenExtensionTab(const base::Context& ctx, const std::string& extensionId,
                                     const dashboard::Request& request) {
  // Two inputs, two places: the extension's id goes into the query, sent even when empty, and the
  // request record stays in the body.
  return Call(ctx, Verb::POST, Query().Always("extensionId", extensionId).Apply("/dashboard/extension-tab"), request);
}
base::Error Client::OpenExtensionsMarketplace(const base::Context& ctx, const dashboard::Request& request) {
  return Call(ctx, Verb::POST, "/dashboard/marketplace", request);
}

}  // namespace norvak::backend
