// Checkpoints of a container: create, delete and list.
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

namespace checkpoint = api::types::checkpoint;

base::Error Client::CheckpointCreate(const base::Context& ctx, std::string_view container,
                                     const checkpoint::CreateOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  return sendAndRelease(post(ctx, containerPath(*id, "/checkpoints"), {}, options, {}));
}

base::Error Client::CheckpointDelete(const base::Context& ctx, std::string_view container,
                                     const checkpoint::DeleteOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  Query query;
  if (!options.CheckpointDir.empty()) query["dir"] = {options.CheckpointDir};
  std::string suffix = "/checkpoints/";
  suffix.append(options.CheckpointID);
  return sendAndRelease(delete_(ctx, containerPath(*id, suffix), query, {}));
}

base::Result<std::vector<checkpoint::Summary>> Client::CheckpointList(const base::Context& ctx,
                                                                               std::string_view container,
                                                                               const checkpoint::ListOptions& options) {
  Query query;
  if (!options.CheckpointDir.empty()) query["dir"] = {options.CheckpointDir};
  return decodeResult<std::vector<checkpoint::Summary>>(get(ctx, containerPath(container, "/checkpoints"), query, {}));
}

}  // namespace norvak::engineclient::client
