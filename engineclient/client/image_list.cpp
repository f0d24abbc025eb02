// Image list, remove, tag and prune.
#include "base/format.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/client.h"
#include "engineclient/client/container_request.h"
#include "engineclient/client/answers.h"
#include "engineclient/reference/reference.h"

namespace norvak::engineclient::client {

namespace versions = api::types::versions;

base::Result<std::vector<types::image::Summary>> Client::ImageList(
    const base::Context& ctx, const types::image::ListOptions& options) {
  // This comes before the version is read, because that version decides which parameters are sent.
  if (auto err = checkVersion(ctx)) return err;
  const std::string version = ClientVersion();
  Query query;
  types::filters::Args filters = options.Filters;
  // Old engines take one reference as a parameter of its own rather than as a filter.
  if (versions::LessThan(version, "1.25")) {
    auto refs = options.Filters.Get("reference");
    if (!refs.empty()) {
      // Only the first reference fits this parameter. At 1.24, the filters reference=busybox and
      // dangling=false become filter=busybox plus a filters parameter holding just dangling.
      query["filter"] = {refs.front()};
      // The references are deleted from a clone, so the caller's options keep their filters.
      filters = options.Filters.Clone();
      for (const auto& ref : refs) filters.Del("reference", ref);
    }
  }
  // The version is passed on because the JSON form of the filters depends on it.
  auto filter_query = types::filters::getFiltersQuery(filters, version);
  if (!filter_query.ok()) return filter_query.error();
  query.merge(*filter_query);
  if (options.All) query["all"] = {"1"};
  // Requests an engine is too old for are left out without an error: 1.41 gets neither parameter,
  // 1.42 gets shared-size, and 1.47 gets both.
  if (options.SharedSize && versions::GreaterThanOrEqualTo(version, "1.42")) query["shared-size"] = {"1"};
  if (options.Manifests && versions::GreaterThanOrEqualTo(version, "1.47")) query["manifests"] = {"1"};
  return decodeResult<std::vector<types::image::Summary>>(get(ctx, "/images/json", query, {}));
}

base::Result<std::vector<types::image::DeleteResponse>> Client::ImageRemove(
    const base::Context& ctx, std::string_view image, const types::image::RemoveOptions& options) {
  Query query;
  if (options.Force) query["force"] = {"1"};
  // The option is sent in the negative, so default options send noprune=1 and untagged parents are
  // kept.
  if (!options.PruneChildren) query["noprune"] = {"1"};
  std::string path = "/images/";
  path.append(image);
  return decodeResult<std::vector<types::image::DeleteResponse>>(delete_(ctx, path, query, {}));
}

base::Error Client::ImageTag(const base::Context& ctx, std::string_view source, std::string_view target) {
  auto invalid = [](std::string_view ref, const base::Error& cause) {
    return base::Errorf("Error parsing reference: %q is not a valid repository/tag: %w", ref, cause);
  };
  // The source is only checked for form. It goes into the path exactly as the caller wrote it,
  // while the target is normalized and split.
  if (auto src = reference::ParseAnyReference(source); !src.ok()) return invalid(source, src.error());
  auto ref = reference::ParseNormalizedNamed(target);
  if (!ref.ok()) return invalid(target, ref.error());
  // A tag cannot be set on a name that is already pinned to a digest, so this is refused before
  // any request.
  if (!ref->Digest.empty()) return base::Error::New("refusing to create a tag with a digest reference");
  // A target without a tag gets the default one: example.com/x/y is sent as repo=example.com/x/y
  // and tag=latest.
  auto tagged = reference::TagNameOnly(*ref);
  Query query;
  query["repo"] = {reference::FamiliarName(tagged)};
  query["tag"] = {tagged.Tag};
  std::string path = "/images/";
  path.append(source).append("/tag");
  return sendAndRelease(post(ctx, path, query, nullptr, {}));
}

base::Result<types::image::PruneReport> Client::ImagesPrune(const base::Context& ctx,
                                                                    const types::filters::Args& pruneFilters) {
  if (auto err = NewVersionError(ctx, "1.25", "image prune")) return err;
  auto query = types::filters::getFiltersQuery(pruneFilters);
  if (!query.ok()) return query.error();
  // The text is the prefix of the error returned when the report does not decode.
  return decodePruneReport<types::image::PruneReport>(post(ctx, "/images/prune", *query, nullptr, {}),
                                                     "Error retrieving disk usage");
}

}  // namespace norvak::engineclient::client
