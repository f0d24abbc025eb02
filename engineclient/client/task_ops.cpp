// Task calls: list and inspect the cluster's tasks and read a task's logs.
#include "engineclient/client/swarm_request.h"

namespace norvak::engineclient::client {

namespace swarm = api::types::swarm;

base::Result<std::vector<swarm::Task>> Client::TaskList(const base::Context& ctx,
                                                                 const swarm::TaskListOptions& options) {
  auto query = types::filters::getFiltersQuery(options.Filters);
  if (!query.ok()) return query.error();
  return decodeResult<std::vector<swarm::Task>>(get(ctx, "/tasks", *query, {}));
}

base::Partial<RecordWithRaw<swarm::Task>> Client::TaskInspectWithRaw(const base::Context& ctx,
                                                                           std::string_view taskID) {
  auto path = inspectPath("task", "/tasks/", taskID);
  if (!path.ok()) return {{}, path.error()};
  return decodeWithRaw<swarm::Task>(get(ctx, *path, {}, {}));
}

base::Result<httpclient::Body> Client::TaskLogs(const base::Context& ctx, std::string_view taskID,
                                                const types::container::LogsOptions& options) {
  // The identifier goes into the path untrimmed: the engine answers for identifiers it cannot use.
  auto path = objectPath("task", "/tasks/", taskID);
  if (!path.ok()) return path.error();
  auto query = swarmLogsQuery(options);
  if (!query.ok()) return query.error();
  return streamBody(get(ctx, *path + "/logs", *query, {}));
}

}  // namespace norvak::engineclient::client
