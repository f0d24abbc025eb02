// The backend client's routes for network debugging, diagnostics, modules, analytics, experiments
// and command-line contexts.
// One file per route group, so that each compiles only the codecs of its own records.

#include "base/format.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/backend/experiments/experiments.h"

namespace norvak::backend {

// ---- network debugging and the proxy lock ----

base::Result<std::vector<debug::PortForward>> Client::GetPortForwards(const base::Context& ctx) {
  // GET without a body: Fetch decodes the JSON array of the answer into the vector, and a failure
  // comes back in the same Result.
  return Fetch<std::vector<debug::PortForward>>(ctx, Verb::GET, "/network/port-forwards");
}
base::Result<std::map<std::string, debug::OpenTcpConnection>> Client::GetTcpStats(const base::Context& ctx) {
  // The answer is one JSON object whose member names become the map's keys: {"c1":{...}} gives a
  // single entry under "c1".
  return Fetch<std::map<std::string, debug::OpenTcpConnection>>(ctx, Verb::GET, "/network/tcp");
}
base::Error Client::LockProxy(const base::Context& ctx, const proxy::Info& info) {
  // Call hands back only an error, so the caller learns whether the request succeeded and nothing
  // else.
  return Call(ctx, Verb::POST, "/proxy/lock", info);
}

// ---- diagnostics ----

base::Result<diagnostics::Bundle> Client::GatherDiagnostics(const base::Context& ctx) {
  // A POST although nothing is sent: gathering is an action, yet its answer still carries the
  // bundle, hence Fetch and not Call. The bundle has the same type that UploadDiagnostics takes,
  // so the result can be passed straight on.
  return Fetch<diagnostics::Bundle>(ctx, Verb::POST, "/diagnostics/gather");
}
base::Result<diagnostics::Status> Client::GetDiagnosticsStatus(const base::Context& ctx) {
  return Fetch<diagnostics::Status>(ctx, Verb::GET, "/diagnostics/status");
}
base::Error Client::UploadDiagnostics(const base::Context& ctx, const diagnostics::Bundle& bundle) {
  return Call(ctx, Verb::POST, "/diagnostics/upload", bundle);
}

// ---- modules, usage analytics and experiments ----

base::Result<std::vector<modules::UpdateEvent>> Client::GetAvailableUpdates(const base::Context& ctx) {
  return Fetch<std::vector<modules::UpdateEvent>>(ctx, Verb::GET, "/modules/updates");
}
base::Result<modules::ModuleList> Client::GetModuleList(const base::Context& ctx) {
  // The list arrives wrapped in an object, and an answer of {} decodes to a ModuleList without
  // modules instead of failing.
  return Fetch<modules::ModuleList>(ctx, Verb::GET, "/modules");
}
base::Error Client::IncreaseUsageCount(const base::Context& ctx, const analytics::Usage& usage) {
  return Call(ctx, Verb::POST, "/usage", usage);
}
base::Error Client::Track(const base::Context& ctx, const analytics::Event& event) {
  return Call(ctx, Verb::POST, "/analytics/track", event);
}
base::Error Client::UpdateImageUsage(const base::Context& ctx, const analytics::ImageUsage& usage) {
  return Call(ctx, Verb::POST, "/usage/image", usage);
}
base::Error Client::UpdateNorvakCliUsage(const base::Context& ctx, const analytics::NorvakCliUsage& usage) {
  return Call(ctx, Verb::POST, "/usage/norvak-cli", usage);
}
base::Result<experiments::Experiment> Client::GetExperiment(const base::Context& ctx, const std::string& name) {
  // Always writes the parameter even for an empty value. The name "onboarding" gives
  // /experiments?name=onboarding.
  return Fetch<experiments::Experiment>(ctx, Verb::GET, Query().Always("name", name).Apply("/experiments"));
}
base::Error Client::TrackExperiment(const base::Context& ctx, const experiments::Event& event) {
  return Call(ctx, Verb::POST, "/experiments/track", event);
}

// ---- command-line contexts ----

base::Result<clicontext::CliContext> Client::GetCurrentCLIContext(const base::Context& ctx) {
  return Fetch<clicontext::CliContext>(ctx, Verb::GET, "/clicontext");
}
base::Result<clicontext::CliContext> Client::UseCLIContext(const base::Context& ctx, const std::string& contextName) {
  // The choice travels in the path and not in a body: "default" posts to /clicontext/default. The
  // answer is decoded into the same record that GetCurrentCLIContext returns.
  return Fetch<clicontext::CliContext>(ctx, Verb::POST, base::Sprintf("/clicontext/%v", contextName));
}

}  // namespace norvak::backend
