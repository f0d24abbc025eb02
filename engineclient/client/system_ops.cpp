// Engine-wide calls: system information, version, disk usage and the build cache.
#include "base/format.h"
#include "engineclient/api/types/disk_usage.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

// Sends one request for each engine-wide call and turns the JSON answer into the record returned.
// Info, DiskUsage and BuildCachePrune do the steps themselves so that a decoding failure carries
// their own text: a failed request goes to sendAndRelease for its error, and the reader is closed
// before the decoding error is looked at, so both outcomes close it. ServerVersion leaves these
// steps to decodeResult, and BuildCancel returns only an error.
base::Result<api::types::system::Info> Client::Info(const base::Context& ctx) {
  api::types::system::Info info;
  RequestResult r = get(ctx, "/info", {}, {});
  if (r.err) return sendAndRelease(r);
  base::Error err = decodeBody(r.resp, info);
  ensureReaderClosed(r.resp);
  if (err) return base::Errorf("Error reading remote info: %v", err);
  return info;
}

base::Result<types::Version> Client::ServerVersion(const base::Context& ctx) {
  return decodeResult<types::Version>(get(ctx, "/version", {}, {}));
}

base::Result<types::DiskUsage> Client::DiskUsage(const base::Context& ctx,
                                                           const types::DiskUsageOptions& options) {
  Query query;
  // A list of types repeats the key: volume and container give "type=volume&type=container".
  if (!options.Types.empty()) query["type"] = options.Types;
  RequestResult r = get(ctx, "/system/df", query, {});
  if (r.err) return sendAndRelease(r);
  types::DiskUsage du;
  base::Error err = decodeBody(r.resp, du);
  ensureReaderClosed(r.resp);
  if (err) return base::Errorf("Error retrieving disk usage: %v", err);
  return du;
}

base::Result<types::BuildCachePruneReport> Client::BuildCachePrune(const base::Context& ctx,
                                                                  const types::BuildCachePruneOptions& opts) {
  // Comes first, so an engine below 1.31 gets an error and no prune request.
  if (base::Error err = NewVersionError(ctx, "1.31", "build prune")) return err;
  Query query;
  if (opts.All) query["all"] = {"1"};
  if (olderRevision_) {
    // The older revision knows one limit and always sends it.
    query["keep-storage"] = {std::to_string(opts.KeepStorage)};
  } else {
    const std::pair<int64_t, const char*> sizes[] = {{opts.KeepStorage, "keep-storage"},
                                                     {opts.ReservedSpace, "reserved-space"},
                                                     {opts.MaxUsedSpace, "max-used-space"},
                                                     {opts.MinFreeSpace, "min-free-space"}};
    for (const auto& [value, key] : sizes) {
      // Zero means the limit is not set and is left out. Negative values are sent: -2 becomes
      // "max-used-space=-2".
      if (value != 0) query[key] = {std::to_string(value)};
    }
  }
  auto filters = api::types::filters::ToJSON(opts.Filters);
  if (!filters.ok()) return base::Wrap(filters.error(), "prune could not marshal filters option");
  // Set even without filters, which gives a bare "filters=" in the query.
  query["filters"] = {*filters};
  RequestResult r = post(ctx, "/build/prune", query, nullptr, {});
  if (r.err) return sendAndRelease(r);
  types::BuildCachePruneReport report;
  base::Error err = decodeBody(r.resp, report);
  ensureReaderClosed(r.resp);
  if (err) return base::Wrap(err, "error retrieving disk usage");
  return report;
}

// The id is passed on unchecked; an empty one is sent as "id=".
base::Error Client::BuildCancel(const base::Context& ctx, std::string_view id) {
  return sendAndRelease(post(ctx, "/build/cancel", {{"id", {std::string(id)}}}, nullptr, {}));
}

}  // namespace norvak::engineclient::client
