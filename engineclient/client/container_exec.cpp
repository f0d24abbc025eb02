// Exec instances: create, start, attach and inspect (resize is with the other resizes).
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/container_request.h"
#include "engineclient/client/hijack.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;

namespace {

std::string execPath(std::string_view execID, std::string_view suffix) {
  std::string path = "/exec/";
  path.append(execID).append(suffix);
  return path;
}

// Engines below API 1.42 do not know the console size.
container::ExecStartOptions startOptionsFor(const Client& cli, container::ExecStartOptions options) {
  if (api::types::versions::LessThan(cli.ClientVersion(), "1.42")) options.ConsoleSize.reset();
  return options;
}

}  // namespace

base::Result<container::IDResponse> Client::ContainerExecCreate(const base::Context& ctx,
                                                                         std::string_view container,
                                                                         const container::ExecOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  if (base::Error err = checkVersion(ctx)) return err;
  if (options.Env && !options.Env->empty()) {
    if (base::Error err = NewVersionError(ctx, "1.25", "env")) return err;
  }
  container::ExecOptions sent = options;
  if (api::types::versions::LessThan(ClientVersion(), "1.42")) sent.ConsoleSize.reset();
  return decodeResult<container::IDResponse>(post(ctx, containerPath(*id, "/exec"), {}, sent, {}));
}

base::Error Client::ContainerExecStart(const base::Context& ctx, std::string_view execID,
                                       const container::ExecStartOptions& config) {
  const container::ExecStartOptions sent = startOptionsFor(*this, config);
  return sendAndRelease(post(ctx, execPath(execID, "/start"), {}, sent, {}));
}

base::Result<HijackedResponse> Client::ContainerExecAttach(const base::Context& ctx, std::string_view execID,
                                                           const container::ExecStartOptions& config) {
  const container::ExecStartOptions sent = startOptionsFor(*this, config);
  Headers headers;
  headers.Set("Content-Type", "application/json");
  return postHijacked(*this, ctx, execPath(execID, "/start"), {}, sent, std::move(headers));
}

base::Result<container::ExecInspect> Client::ContainerExecInspect(const base::Context& ctx,
                                                                           std::string_view execID) {
  return decodeResult<container::ExecInspect>(get(ctx, execPath(execID, "/json"), {}, {}));
}

}  // namespace norvak::engineclient::client
