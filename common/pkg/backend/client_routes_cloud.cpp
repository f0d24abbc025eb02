// The backend client's routes for cloud and remote engines.
// One file per route group, so that each compiles only the codecs of its own records.

#include "base/format.h"
#include "common/pkg/backend/cadenza/cadenza.h"
#include "common/pkg/backend/client.h"

namespace norvak::backend {

// ---- cloud and remote engines ----

base::Error Client::CloudConnect(const base::Context& ctx, const cloud::CloudConnectRequest& request) {
  return Call(ctx, Verb::POST, "/cloud/connect", request);
}
base::Result<cloud::CloudStatusResponse> Client::CloudStatus(const base::Context& ctx) {
  return Fetch<cloud::CloudStatusResponse>(ctx, Verb::GET, "/cloud/status");
}
base::Result<cloud::CloudAccounts> Client::GetCloudAccounts(const base::Context& ctx) {
  return Fetch<cloud::CloudAccounts>(ctx, Verb::GET, "/cloud/accounts");
}
base::Result<cloud::CloudDaemonInfo> Client::GetCloudDaemonInfo(const base::Context& ctx) {
  return Fetch<cloud::CloudDaemonInfo>(ctx, Verb::GET, "/cloud/daemon/info");
}
base::Result<cadenza::CloudEngine> Client::CreateCloudEngine(const base::Context& ctx,
                                                             const cadenza::CreateCloudEngineRequest& request) {
  return Fetch<cadenza::CloudEngine>(ctx, Verb::POST, "/cadenza/engines", request);
}
base::Result<cadenza::CloudEngineShare> Client::CreateCloudEngineShare(
    const base::Context& ctx, const std::string& name, const cadenza::CreateCloudEngineShareRequest& request) {
  return Fetch<cadenza::CloudEngineShare>(ctx, Verb::POST, base::Sprintf("/cadenza/engines/%v/shares", name), request);
}
base::Error Client::CreateFileSync(const base::Context& ctx, const cadenza::FileSyncSpec& spec) {
  return Call(ctx, Verb::POST, "/cadenza/file-syncs", spec);
}
base::Result<cadenza::DaemonInfo> Client::DaemonInfo(const base::Context& ctx) {
  return Fetch<cadenza::DaemonInfo>(ctx, Verb::GET, "/cadenza/daemon/info");
}
base::Result<cadenza::CloudEngineShare> Client::GetCloudEngineShare(const base::Context& ctx, const std::string& name,
                                                                    const std::string& port) {
  return Fetch<cadenza::CloudEngineShare>(ctx, Verb::GET, base::Sprintf("/cadenza/engines/%v/shares/%v", name, port));
}
base::Result<cadenza::CloudEngineShareList> Client::ListCloudEngineShares(const base::Context& ctx,
                                                                          const std::string& name) {
  return Fetch<cadenza::CloudEngineShareList>(ctx, Verb::GET, base::Sprintf("/cadenza/engines/%v/shares", name));
}
base::Result<cadenza::CloudEngineList> Client::ListCloudEngines(const base::Context& ctx) {
  return Fetch<cadenza::CloudEngineList>(ctx, Verb::GET, "/cadenza/engines");
}
base::Result<std::vector<cadenza::FileSyncListResult>> Client::ListFileSyncs(const base::Context& ctx,
                                                                             const std::string& engineId,
                                                                             const std::string& engineName,
                                                                             int64_t previousStateIndex) {
  Query q;
  q.IfSet("engineId", engineId).IfSet("engineName", engineName);
  q.IfSet("previousStateIndex", previousStateIndex == 0 ? std::string() : std::to_string(previousStateIndex));
  return Fetch<std::vector<cadenza::FileSyncListResult>>(ctx, Verb::GET, q.Apply("/cadenza/file-syncs"));
}
base::Result<cadenza::OrganizationList> Client::ListOrganizations(const base::Context& ctx) {
  return Fetch<cadenza::OrganizationList>(ctx, Verb::GET, "/cadenza/orgs");
}

}  // namespace norvak::backend
