// Container calls whose answer is a stream handed to the caller.
#include "base/format.h"
#include "engineclient/api/types/time/timestamp.h"
#include "engineclient/client/container_request.h"
#include "engineclient/client/hijack.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;

namespace {

// The body of a successful answer for the caller; a failed answer is released.
base::Result<httpclient::Body> handOver(RequestResult r) {
  if (r.err) return sendAndRelease(r);
  return r.resp->Body;
}

base::Result<container::StatsResponseReader> statsReader(RequestResult r) {
  if (r.err) return sendAndRelease(r);
  return container::StatsResponseReader{r.resp->Body, getNorvakOS(r.resp->Header.Get("Server"))};
}

}  // namespace

base::Result<httpclient::Body> Client::ContainerLogs(const base::Context& ctx, std::string_view container,
                                                     const container::LogsOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  Query query;
  if (options.ShowStdout) query["stdout"] = {"1"};
  if (options.ShowStderr) query["stderr"] = {"1"};
  const base::Time now = base::Now();
  const std::pair<const std::string*, const char*> bounds[] = {{&options.Since, "since"}, {&options.Until, "until"}};
  for (const auto& [value, key] : bounds) {
    if (value->empty()) continue;
    auto ts = api::types::time::GetTimestamp(*value, now);
    if (!ts.ok()) return base::Errorf("invalid value for %q: %w", key, ts.error());
    query[key] = {*ts};
  }
  if (options.Timestamps) query["timestamps"] = {"1"};
  if (options.Details) query["details"] = {"1"};
  if (options.Follow) query["follow"] = {"1"};
  query["tail"] = {options.Tail};
  return handOver(get(ctx, containerPath(*id, "/logs"), query, {}));
}

base::Result<httpclient::Body> Client::ContainerExport(const base::Context& ctx, std::string_view container) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  return handOver(get(ctx, containerPath(*id, "/export"), {}, {}));
}

base::Result<container::StatsResponseReader> Client::ContainerStats(const base::Context& ctx,
                                                                   std::string_view container, bool stream) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  return statsReader(get(ctx, containerPath(*id, "/stats"), {{"stream", {stream ? "1" : "0"}}}, {}));
}

base::Result<container::StatsResponseReader> Client::ContainerStatsOneShot(const base::Context& ctx,
                                                                          std::string_view container) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  return statsReader(get(ctx, containerPath(*id, "/stats"), {{"stream", {"0"}}, {"one-shot", {"1"}}}, {}));
}

base::Result<HijackedResponse> Client::ContainerAttach(const base::Context& ctx, std::string_view container,
                                                       const container::AttachOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  Query query;
  if (options.Stream) query["stream"] = {"1"};
  if (options.Stdin) query["stdin"] = {"1"};
  if (options.Stdout) query["stdout"] = {"1"};
  if (options.Stderr) query["stderr"] = {"1"};
  if (!options.DetachKeys.empty()) query["detachKeys"] = {options.DetachKeys};
  if (options.Logs) query["logs"] = {"1"};
  Headers headers;
  headers.Set("Content-Type", "text/plain");
  return postHijacked(*this, ctx, containerPath(*id, "/attach"), query, nullptr, std::move(headers));
}

}  // namespace norvak::engineclient::client
