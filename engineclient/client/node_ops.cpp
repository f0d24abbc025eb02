// Node calls: list, inspect, update and remove the cluster's nodes.
#include "engineclient/client/swarm_request.h"

namespace norvak::engineclient::client {

namespace swarm = api::types::swarm;

base::Result<std::vector<swarm::Node>> Client::NodeList(const base::Context& ctx,
                                                                 const swarm::NodeListOptions& options) {
  auto query = types::filters::getFiltersQuery(options.Filters);
  if (!query.ok()) return query.error();
  return decodeResult<std::vector<swarm::Node>>(get(ctx, "/nodes", *query, {}));
}

base::Partial<RecordWithRaw<swarm::Node>> Client::NodeInspectWithRaw(const base::Context& ctx,
                                                                           std::string_view nodeID) {
  auto path = inspectPath("node", "/nodes/", nodeID);
  if (!path.ok()) return {{}, path.error()};
  return decodeWithRaw<swarm::Node>(get(ctx, *path, {}, {}));
}

base::Error Client::NodeRemove(const base::Context& ctx, std::string_view nodeID,
                               const swarm::NodeRemoveOptions& options) {
  auto path = trimmedPath("node", "/nodes/", nodeID);
  if (!path.ok()) return path.error();
  Query query;
  if (options.Force) query["force"] = {"1"};
  return sendAndRelease(delete_(ctx, *path, query, {}));
}

base::Error Client::NodeUpdate(const base::Context& ctx, std::string_view nodeID, const swarm::Version& version,
                               const swarm::NodeSpec& node) {
  auto path = trimmedPath("node", "/nodes/", nodeID);
  if (!path.ok()) return path.error();
  return sendAndRelease(post(ctx, *path + "/update", versionQuery(version), node, {}));
}

}  // namespace norvak::engineclient::client
