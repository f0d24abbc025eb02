// Network create, inspect, list, connect, disconnect, remove and prune.
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/answers.h"
#include "engineclient/client/client.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {
namespace {

namespace network = types::network;

std::string networkPath(std::string_view id, std::string_view suffix = {}) {
  std::string path = "/networks/";
  path.append(id).append(suffix);
  return path;
}

}  // namespace

base::Result<network::CreateResponse> Client::NetworkCreate(const base::Context& ctx, std::string_view name,
                                                                    const network::CreateOptions& options) {
  // The body depends on the version.
  if (auto err = checkVersion(ctx)) return err;
  network::CreateRequest req;
  static_cast<network::CreateOptions&>(req) = options;
  req.Name = std::string(name);
  if (api::types::versions::LessThan(ClientVersion(), "1.44")) req.CheckDuplicate = true;
  return decodeResult<network::CreateResponse>(post(ctx, "/networks/create", {}, req, {}));
}

base::Partial<RecordWithRaw<network::Inspect>> Client::NetworkInspectWithRaw(
    const base::Context& ctx, std::string_view networkID, const network::InspectOptions& options) {
  auto id = inspectID("network", networkID);
  if (!id.ok()) return {{}, id.error()};
  Query query;
  if (options.Verbose) query["verbose"] = {"true"};
  if (!options.Scope.empty()) query["scope"] = {options.Scope};
  return decodeWithRaw<network::Inspect>(get(ctx, networkPath(*id), query, {}));
}

base::Result<network::Inspect> Client::NetworkInspect(const base::Context& ctx, std::string_view networkID,
                                                              const network::InspectOptions& options) {
  auto [out, err] = NetworkInspectWithRaw(ctx, networkID, options);
  if (err) return err;
  return std::move(out.record);
}

base::Result<std::vector<network::Inspect>> Client::NetworkList(const base::Context& ctx,
                                                                        const network::ListOptions& options) {
  auto query = types::filters::getFiltersQuery(options.Filters, ClientVersion());
  if (!query.ok()) return query.error();
  return decodeResult<std::vector<network::Inspect>>(get(ctx, "/networks", *query, {}));
}

base::Error Client::NetworkConnect(const base::Context& ctx, std::string_view networkID, std::string_view containerID,
                                   const network::EndpointSettings* config) {
  auto id = trimID("network", networkID);
  if (!id.ok()) return id.error();
  auto container = trimID("container", containerID);
  if (!container.ok()) return container.error();
  network::ConnectOptions body;
  body.Container = *container;
  if (config) body.EndpointConfig = *config;
  return sendAndRelease(post(ctx, networkPath(*id, "/connect"), {}, body, {}));
}

base::Error Client::NetworkDisconnect(const base::Context& ctx, std::string_view networkID,
                                      std::string_view containerID, bool force) {
  auto id = trimID("network", networkID);
  if (!id.ok()) return id.error();
  auto container = trimID("container", containerID);
  if (!container.ok()) return container.error();
  network::DisconnectOptions body{*container, force};
  return sendAndRelease(post(ctx, networkPath(*id, "/disconnect"), {}, body, {}));
}

base::Error Client::NetworkRemove(const base::Context& ctx, std::string_view networkID) {
  auto id = trimID("network", networkID);
  if (!id.ok()) return id.error();
  return sendAndRelease(delete_(ctx, networkPath(*id), {}, {}));
}

base::Result<network::PruneReport> Client::NetworksPrune(const base::Context& ctx,
                                                                 const types::filters::Args& pruneFilters) {
  if (auto err = NewVersionError(ctx, "1.25", "network prune")) return err;
  auto query = types::filters::getFiltersQuery(pruneFilters);
  if (!query.ok()) return query.error();
  return decodePruneReport<network::PruneReport>(post(ctx, "/networks/prune", *query, nullptr, {}),
                                                 "Error retrieving network prune report");
}

}  // namespace norvak::engineclient::client
