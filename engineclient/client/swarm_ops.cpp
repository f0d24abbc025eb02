// Cluster calls: create, join, unlock, leave, inspect and update a cluster.
#include "engineclient/client/swarm_request.h"

#include "base/strings.h"
#include "engineclient/api/types/time/timestamp.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {

namespace swarm = api::types::swarm;

// Joins a checked identifier to its prefix, so "/services/" and "web" give "/services/web". It
// does not test for an empty identifier; the two callers below do that step first.
base::Result<std::string> objectPath(std::string_view kind, std::string_view prefix, std::string_view id) {
  // Compares whole elements between slashes. "a/../b" is refused because its middle element is
  // "..", while "a..b" is a single element and passes.
  for (std::string_view element : base::Split(id, "/")) {
    if (element == "." || element == "..") {
      return errdefs::InvalidParameter(
          base::Errorf("invalid %s name or ID: %q holds a relative path element", kind, id));
    }
  }
  std::string path(prefix);
  path.append(id);
  return path;
}

// Uses the identifier as trimID returns it, not as the caller passed it, so the path holds the
// trimmed form.
base::Result<std::string> Client::trimmedPath(std::string_view kind, std::string_view prefix,
                                              std::string_view id) const {
  auto given = trimID(kind, id);
  if (!given.ok()) return given.error();
  return objectPath(kind, prefix, *given);
}

// Differs from trimmedPath only in the identifier check, which gives the inspect calls their own
// errors. The relative element check is shared.
base::Result<std::string> Client::inspectPath(std::string_view kind, std::string_view prefix,
                                              std::string_view id) const {
  auto given = inspectID(kind, id);
  if (!given.ok()) return given.error();
  return objectPath(kind, prefix, *given);
}

// Query values are lists, hence the inner braces around the one version string. Callers may add
// further parameters to the result, as SwarmUpdate does.
Query versionQuery(const swarm::Version& version) { return Query{{"version", {version.String()}}}; }

// A switch that is off is left out instead of being sent as "0".
base::Result<Query> swarmLogsQuery(const types::container::LogsOptions& options) {
  Query query;
  if (options.ShowStdout) query["stdout"] = {"1"};
  if (options.ShowStderr) query["stderr"] = {"1"};
  if (!options.Since.empty()) {
    // The current time is passed in as the reference for values that are relative to now. A value
    // that cannot be converted is returned as it is, and the caller adds the name of the option.
    auto ts = api::types::time::GetTimestamp(options.Since, base::Now());
    if (!ts.ok()) return ts.error();
    query["since"] = {*ts};
  }
  if (options.Timestamps) query["timestamps"] = {"1"};
  if (options.Details) query["details"] = {"1"};
  if (options.Follow) query["follow"] = {"1"};
  // Sent even when empty, unlike the switches above.
  query["tail"] = {options.Tail};
  return query;
}

base::Result<std::string> Client::SwarmInit(const base::Context& ctx, const swarm::InitRequest& req) {
  return decodeResult<std::string>(post(ctx, "/swarm/init", {}, req, {}));
}

base::Error Client::SwarmJoin(const base::Context& ctx, const swarm::JoinRequest& req) {
  return sendAndRelease(post(ctx, "/swarm/join", {}, req, {}));
}

base::Result<swarm::SwarmUnlockKeyResponse> Client::SwarmGetUnlockKey(const base::Context& ctx) {
  return decodeResult<swarm::SwarmUnlockKeyResponse>(get(ctx, "/swarm/unlockkey", {}, {}));
}

base::Error Client::SwarmUnlock(const base::Context& ctx, const swarm::UnlockRequest& req) {
  return sendAndRelease(post(ctx, "/swarm/unlock", {}, req, {}));
}

// The flag appears in the query only when set, and nullptr stands for a request without a body.
base::Error Client::SwarmLeave(const base::Context& ctx, bool force) {
  Query query;
  if (force) query["force"] = {"1"};
  return sendAndRelease(post(ctx, "/swarm/leave", query, nullptr, {}));
}

base::Result<swarm::Swarm> Client::SwarmInspect(const base::Context& ctx) {
  return decodeResult<swarm::Swarm>(get(ctx, "/swarm", {}, {}));
}

base::Error Client::SwarmUpdate(const base::Context& ctx, const swarm::Version& version, const swarm::Spec& spec,
                                const swarm::UpdateFlags& flags) {
  Query query = versionQuery(version);
  // All three rotation flags are sent as "true" or "false", so an update that rotates nothing
  // still says so. The version comes from the caller and the spec travels as the body.
  query["rotateWorkerToken"] = {flags.RotateWorkerToken ? "true" : "false"};
  query["rotateManagerToken"] = {flags.RotateManagerToken ? "true" : "false"};
  query["rotateManagerUnlockKey"] = {flags.RotateManagerUnlockKey ? "true" : "false"};
  return sendAndRelease(post(ctx, "/swarm/update", query, spec, {}));
}

}  // namespace norvak::engineclient::client
