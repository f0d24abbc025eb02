// Container calls that change a container's state or settings.
#include "base/format.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;

namespace {

// A call on a checked container that posts nothing and gets nothing back.
base::Error postContainer(Client& cli, const base::Context& ctx, std::string_view container, std::string_view suffix,
                          const Query& query = {}) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  return sendAndRelease(cli.post(ctx, containerPath(*id, suffix), query, nullptr, {}));
}

// The query of a stop or restart: the time-out when given, the signal from API 1.42 on.
base::Result<Query> stopQuery(Client& cli, const base::Context& ctx, const container::StopOptions& options) {
  Query query;
  if (options.Timeout) query["t"] = {std::to_string(*options.Timeout)};
  if (!options.Signal.empty()) {
    // The negotiation settles the version that decides whether the signal is sent.
    if (base::Error err = cli.checkVersion(ctx)) return err;
    if (api::types::versions::GreaterThanOrEqualTo(cli.ClientVersion(), "1.42")) query["signal"] = {options.Signal};
  }
  return query;
}

Query resizeQuery(const container::ResizeOptions& options) {
  return {{"h", {std::to_string(options.Height)}}, {"w", {std::to_string(options.Width)}}};
}

}  // namespace

base::Error Client::ContainerStart(const base::Context& ctx, std::string_view container,
                                   const container::StartOptions& options) {
  Query query;
  if (!options.CheckpointID.empty()) query["checkpoint"] = {options.CheckpointID};
  if (!options.CheckpointDir.empty()) query["checkpoint-dir"] = {options.CheckpointDir};
  return postContainer(*this, ctx, container, "/start", query);
}

base::Error Client::ContainerStop(const base::Context& ctx, std::string_view container,
                                  const container::StopOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  auto query = stopQuery(*this, ctx, options);
  if (!query.ok()) return query.error();
  return sendAndRelease(post(ctx, containerPath(*id, "/stop"), *query, nullptr, {}));
}

base::Error Client::ContainerRestart(const base::Context& ctx, std::string_view container,
                                     const container::StopOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  auto query = stopQuery(*this, ctx, options);
  if (!query.ok()) return query.error();
  return sendAndRelease(post(ctx, containerPath(*id, "/restart"), *query, nullptr, {}));
}

base::Error Client::ContainerKill(const base::Context& ctx, std::string_view container, std::string_view signal) {
  Query query;
  if (!signal.empty()) query["signal"] = {std::string(signal)};
  return postContainer(*this, ctx, container, "/kill", query);
}

base::Error Client::ContainerPause(const base::Context& ctx, std::string_view container) {
  return postContainer(*this, ctx, container, "/pause");
}

base::Error Client::ContainerUnpause(const base::Context& ctx, std::string_view container) {
  return postContainer(*this, ctx, container, "/unpause");
}

base::Error Client::ContainerRename(const base::Context& ctx, std::string_view container,
                                    std::string_view newContainerName) {
  return postContainer(*this, ctx, container, "/rename", {{"name", {std::string(newContainerName)}}});
}

base::Error Client::ContainerResize(const base::Context& ctx, std::string_view container,
                                    const container::ResizeOptions& options) {
  return postContainer(*this, ctx, container, "/resize", resizeQuery(options));
}

base::Error Client::ContainerExecResize(const base::Context& ctx, std::string_view execID,
                                        const container::ResizeOptions& options) {
  auto id = trimID("exec", execID);
  if (!id.ok()) return id.error();
  std::string path = "/exec/";
  path.append(*id).append("/resize");
  return sendAndRelease(post(ctx, path, resizeQuery(options), nullptr, {}));
}

base::Error Client::ContainerRemove(const base::Context& ctx, std::string_view container,
                                    const container::RemoveOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  Query query;
  if (options.RemoveVolumes) query["v"] = {"1"};
  if (options.RemoveLinks) query["link"] = {"1"};
  if (options.Force) query["force"] = {"1"};
  return sendAndRelease(delete_(ctx, containerPath(*id), query, {}));
}

base::Result<container::UpdateResponse> Client::ContainerUpdate(const base::Context& ctx,
                                                                         std::string_view container,
                                                                         const container::UpdateConfig& updateConfig) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  return decodeResult<container::UpdateResponse>(post(ctx, containerPath(*id, "/update"), {}, updateConfig, {}));
}

base::Result<container::PruneReport> Client::ContainersPrune(const base::Context& ctx,
                                                                      const api::types::filters::Args& pruneFilters) {
  if (base::Error err = NewVersionError(ctx, "1.25", "container prune")) return err;
  Query query;
  if (pruneFilters.Len() > 0) {
    auto json = api::types::filters::ToJSON(pruneFilters);
    if (!json.ok()) return json.error();
    query["filters"] = {*json};
  }
  RequestResult r = post(ctx, "/containers/prune", query, nullptr, {});
  if (r.err) return sendAndRelease(r);
  container::PruneReport report;
  base::Error err = decodeBody(r.resp, report);
  ensureReaderClosed(r.resp);
  if (err) return base::Errorf("Error retrieving disk usage: %v", err);
  return report;
}

}  // namespace norvak::engineclient::client
