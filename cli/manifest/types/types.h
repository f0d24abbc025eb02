// One image manifest of a manifest list as the command line keeps it: the reference it was
// fetched for, its descriptor, its exact bytes and its parsed form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engineclient/api/types/ocispec/descriptor.h"
#include "engineclient/reference/reference.h"
#include "registry/manifest/manifestlist/manifestlist.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/manifest/schema2/schema2.h"

namespace norvak::cli::manifest::types {

using OCIDescriptor = engineclient::api::types::ocispec::Descriptor;
using OCIPlatform_t = engineclient::api::types::ocispec::Platform;

// A named reference that is written and read as its text.
struct SerializableNamed {
  engineclient::reference::Reference Named;
  std::string Name() const { return Named.Name(); }
  std::string String() const { return Named.String(); }
};

struct ImageManifest {
  std::optional<SerializableNamed> Ref;
  OCIDescriptor Descriptor;
  std::string Raw;
  std::shared_ptr<norvak::registry::manifest::schema2::DeserializedManifest> SchemaV2Manifest;
  std::shared_ptr<norvak::registry::manifest::ocischema::DeserializedManifest> OCIManifest;

  base::Result<norvak::registry::ManifestPayload> Payload() const;
  std::vector<norvak::registry::Descriptor> References() const;
  std::vector<std::string> Blobs() const;

  base::Result<std::string> MarshalJSON() const;
  // The file form: also the older "Digest" and "Platform" keys, checked and folded into the
  // descriptor.
  base::Error UnmarshalJSON(std::string_view data, const std::string& file = "");
};

ImageManifest NewImageManifest(engineclient::reference::Reference ref, OCIDescriptor desc,
                               std::shared_ptr<norvak::registry::manifest::schema2::DeserializedManifest> m);
ImageManifest NewOCIImageManifest(engineclient::reference::Reference ref, OCIDescriptor desc,
                                  std::shared_ptr<norvak::registry::manifest::ocischema::DeserializedManifest> m);
std::optional<OCIPlatform_t> OCIPlatform(const std::optional<norvak::registry::manifest::manifestlist::PlatformSpec>& p);

}  // namespace norvak::cli::manifest::types
