// Pieces shared by the plugin, cluster, node, task, service, secret and config calls.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"
#include "base/result.h"
#include "engineclient/client/answers.h"
#include "engineclient/client/client.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

// The record decoded from the whole body, and the body itself (kept also when decoding fails).
// The answer is released.
template <typename T>
std::tuple<T, std::string, base::Error> decodeWithRaw(RequestResult r) {
  if (r.err) return {T{}, {}, sendAndRelease(std::move(r))};
  auto body = httpclient::ReadAll(*r.resp->Body);
  ensureReaderClosed(r.resp);
  if (!body.ok()) return {T{}, {}, body.error()};
  T out{};
  base::Error err = base::json::Unmarshal(*body, out);
  return {std::move(out), std::move(*body), err};
}

// prefix + id. An identifier holding a "." or ".." path element fails (invalid parameter): the
// request path is cleaned before sending, so it would reach another route of the engine.
base::Result<std::string> objectPath(std::string_view kind, std::string_view prefix, std::string_view id);
// objectPath of the identifier without surrounding white space (trimID's error when empty).
base::Result<std::string> trimmedPath(std::string_view kind, std::string_view prefix, std::string_view id);

// The "filters" parameter (JSON form) when the set is not empty.
base::Result<Query> filtersQuery(const types::filters::Args& filters);

// The "version" parameter of an update.
Query versionQuery(const types::swarm::Version& version);

// The log query of tasks and services; a `since` that does not convert is returned unchanged.
base::Result<Query> swarmLogsQuery(const types::container::LogsOptions& options);

}  // namespace norvak::engineclient::client
