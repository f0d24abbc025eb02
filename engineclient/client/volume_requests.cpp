// Volume create, inspect, list, remove, prune and update.
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/client/answers.h"
#include "engineclient/client/client.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {
namespace {

namespace volume = types::volume;

// Builds the requests under /volumes and decodes their answers. Inspect, remove and update check
// the identifier first and only then pass it to volumePath, which just puts the prefix in front
// and checks nothing itself. Prune and update also compare the API version before they send, and
// VolumeInspect is VolumeInspectWithRaw without the raw body.
std::string volumePath(std::string_view name) {
  std::string path = "/volumes/";
  path.append(name);
  return path;
}

}  // namespace

base::Result<volume::Volume> Client::VolumeCreate(const base::Context& ctx,
                                                          const volume::CreateOptions& options) {
  return decodeResult<volume::Volume>(post(ctx, "/volumes/create", {}, options, {}));
}

base::Partial<RecordWithRaw<volume::Volume>> Client::VolumeInspectWithRaw(const base::Context& ctx,
                                                                                std::string_view volumeID) {
  auto id = inspectID("volume", volumeID);
  // The error travels beside an empty record, since this return type holds both at once.
  if (!id.ok()) return {{}, id.error()};
  return decodeWithRaw<volume::Volume>(get(ctx, volumePath(*id), {}, {}));
}

base::Result<volume::Volume> Client::VolumeInspect(const base::Context& ctx, std::string_view volumeID) {
  auto [out, err] = VolumeInspectWithRaw(ctx, volumeID);
  if (err) return err;
  // Moves the record out of the pair, because a structured binding is not moved by a plain return;
  // the raw body is dropped.
  return std::move(out.record);
}

base::Result<volume::ListResponse> Client::VolumeList(const base::Context& ctx,
                                                              const volume::ListOptions& options) {
  auto query = types::filters::getFiltersQuery(options.Filters, ClientVersion());
  if (!query.ok()) return query.error();
  return decodeResult<volume::ListResponse>(get(ctx, "/volumes", *query, {}));
}

base::Error Client::VolumeRemove(const base::Context& ctx, std::string_view volumeID, bool force) {
  auto id = trimID("volume", volumeID);
  if (!id.ok()) return id.error();
  Query query;
  // The version is looked at only for a forced removal; a plain one goes out without that check.
  if (force) {
    // Engines before 1.25 do not know the parameter.
    if (auto err = checkVersion(ctx)) return err;
    // With 1.24 the key is left out and the removal is still sent, unforced and without an error.
    if (api::types::versions::GreaterThanOrEqualTo(ClientVersion(), "1.25")) query["force"] = {"1"};
  }
  return sendAndRelease(delete_(ctx, volumePath(*id), query, {}));
}

base::Result<volume::PruneReport> Client::VolumesPrune(const base::Context& ctx,
                                                               const types::filters::Args& pruneFilters) {
  // Refuses before the filters are encoded, so an old engine is reported even when the filters are
  // bad too.
  if (auto err = NewVersionError(ctx, "1.25", "volume prune")) return err;
  auto query = types::filters::getFiltersQuery(pruneFilters);
  if (!query.ok()) return query.error();
  return decodePruneReport<volume::PruneReport>(post(ctx, "/volumes/prune", *query, nullptr, {}),
                                                "Error retrieving volume prune report");
}

base::Error Client::VolumeUpdate(const base::Context& ctx, std::string_view volumeID,
                                 const types::swarm::Version& version, const volume::UpdateOptions& options) {
  // Checked ahead of the version, so an empty identifier gives the same error whichever engine is
  // used.
  auto id = trimID("volume", volumeID);
  if (!id.ok()) return id.error();
  if (auto err = NewVersionError(ctx, "1.42", "volume update")) return err;
  Query query;
  // Sent with every update, a version of 0 included.
  query["version"] = {version.String()};
  return sendAndRelease(put(ctx, volumePath(*id), query, options, {}));
}

}  // namespace norvak::engineclient::client
