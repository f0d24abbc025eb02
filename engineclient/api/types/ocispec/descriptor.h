// The OCI content descriptor that the engine API carries for images and manifests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "engineclient/api/types/ocispec/ocispec.h"

namespace norvak::engineclient::api::types::ocispec {

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::vector<uint8_t> Data;
  std::optional<ocispec::Platform> Platform;
  std::string ArtifactType;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(Descriptor, (), (MediaType, Digest, Size, URLs, Annotations, Data, Platform, ArtifactType))
NORVAK_TAGS(Descriptor, {"MediaType", R"(json:"mediaType")"}, {"Digest", R"(json:"digest")"},
            {"Size", R"(json:"size")"}, {"URLs", R"(json:"urls,omitempty")"},
            {"Annotations", R"(json:"annotations,omitempty")"}, {"Data", R"(json:"data,omitempty")"},
            {"Platform", R"(json:"platform,omitempty")"}, {"ArtifactType", R"(json:"artifactType,omitempty")"})

}  // namespace norvak::engineclient::api::types::ocispec
