// Committing a container's changes as a new image.
#include "engineclient/client/container_request.h"
#include "engineclient/reference/reference.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;

base::Result<container::IDResponse> Client::ContainerCommit(const base::Context& ctx,
                                                                     std::string_view container,
                                                                     const container::CommitOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  std::string repository;
  std::string tag;
  if (!options.Reference.empty()) {
    auto ref = reference::ParseNormalizedNamed(options.Reference);
    if (!ref.ok()) return ref.error();
    if (!ref->Digest.empty()) return base::Error::New("refusing to create a tag with a digest reference");
    reference::Reference tagged = reference::TagNameOnly(*ref);
    tag = tagged.Tag;
    repository = reference::FamiliarName(tagged);
  }
  Query query{{"container", {*id}},
              {"repo", {repository}},
              {"tag", {tag}},
              {"comment", {options.Comment}},
              {"author", {options.Author}}};
  if (!options.Changes.empty()) query["changes"] = options.Changes;
  if (!options.Pause) query["pause"] = {"0"};
  const container::Config* config = options.Config ? &*options.Config : nullptr;
  return decodeResult<container::IDResponse>(post(ctx, "/commit", query, config, {}));
}

}  // namespace norvak::engineclient::client
