// The records in which the engine reports images.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "engineclient/api/types/container/config.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/ocispec/descriptor.h"
#include "base/timefield.h"

namespace norvak::engineclient::api::types::image {

using Strings = std::optional<std::vector<std::string>>;
using DriverData = container::DriverData;

struct ManifestSize {
  int64_t Content = 0;
  int64_t Total = 0;
};
// The description gives the codec its list of members, so a new field has to be added here as well
// as in the struct.
BOOST_DESCRIBE_STRUCT(ManifestSize, (), (Content, Total))

struct ImagePropertiesSize {
  int64_t Unpacked = 0;
};
BOOST_DESCRIBE_STRUCT(ImagePropertiesSize, (), (Unpacked))

struct ImageProperties {
  ocispec::Platform Platform;
  ImagePropertiesSize Size;
  // Absent and empty are different values: an absent list is written as null, an empty one as [].
  Strings Containers;
};
BOOST_DESCRIBE_STRUCT(ImageProperties, (), (Platform, Size, Containers))

struct AttestationProperties {
  std::string For;
};
BOOST_DESCRIBE_STRUCT(AttestationProperties, (), (For))

struct ManifestSummary {
  std::string ID;
  ocispec::Descriptor Descriptor;
  bool Available = false;
  ManifestSize Size;
  std::string Kind;  // carried as the engine names it
  // In the sample of image_test.cpp a manifest of kind "image" carries this record and one of kind
  // "attestation" carries the next. The tags leave the absent one out instead of writing null.
  std::optional<ImageProperties> ImageData;
  std::optional<AttestationProperties> AttestationData;
};
BOOST_DESCRIBE_STRUCT(ManifestSummary, (), (ID, Descriptor, Available, Size, Kind, ImageData, AttestationData))
NORVAK_TAGS(ManifestSummary, {"ImageData", R"(json:",omitempty")"}, {"AttestationData", R"(json:",omitempty")"})

// One entry of an image listing.
struct Summary {
  int64_t Containers = 0;
  // A number here, such as 1700000000 in the tests, while InspectResponse holds its creation time
  // as text.
  int64_t Created = 0;
  std::string ID;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string ParentID;
  std::optional<ocispec::Descriptor> Descriptor;
  // A plain vector, so a missing list and an empty one both decode to empty, and the tag then
  // leaves the key out.
  std::vector<ManifestSummary> Manifests;
  Strings RepoDigests;
  Strings RepoTags;
  // Signed, because -1 is a value that has to survive decoding and encoding.
  int64_t SharedSize = 0;
  int64_t Size = 0;
  // Left out when 0, so a received "VirtualSize":0 is not written back, whereas Size is written
  // even when 0.
  int64_t VirtualSize = 0;
};
BOOST_DESCRIBE_STRUCT(Summary, (),
                      (Containers, Created, ID, Labels, ParentID, Descriptor, Manifests, RepoDigests, RepoTags,
                       SharedSize, Size, VirtualSize))
NORVAK_TAGS(Summary, {"ID", R"(json:"Id")"}, {"ParentID", R"(json:"ParentId")"},
            {"Descriptor", R"(json:",omitempty")"}, {"Manifests", R"(json:",omitempty")"},
            {"VirtualSize", R"(json:",omitempty")"})

struct RootFS {
  // Both fields are dropped when empty, so an empty record is written as {}.
  std::string Type;
  std::vector<std::string> Layers;
};
BOOST_DESCRIBE_STRUCT(RootFS, (), (Type, Layers))
NORVAK_TAGS(RootFS, {"Type", R"(json:",omitempty")"}, {"Layers", R"(json:",omitempty")"})

struct Metadata {
  // A zero time is still written, as "0001-01-01T00:00:00Z"; code that needs to know whether a
  // time was set asks IsZero.
  base::timefield::Time LastTagTime;
};
BOOST_DESCRIBE_STRUCT(Metadata, (), (LastTagTime))

// The result of an image inspect.
struct InspectResponse {
  std::string ID;
  Strings RepoTags;
  Strings RepoDigests;
  std::string Parent;
  std::string Comment;
  // Kept as the text received, so fractions such as .123456789 come back digit for digit.
  std::string Created;
  std::string Container;
  // When absent this key is left out, while the absent Config below is written as null, because
  // only this one has the omitempty tag.
  std::optional<container::Config> ContainerConfig;
  std::string NorvakVersion;
  std::string Author;
  std::optional<container::Config> Config;
  std::string Architecture;
  std::string Variant;
  std::string Os;
  std::string OsVersion;
  int64_t Size = 0;
  int64_t VirtualSize = 0;
  DriverData GraphDriver;
  // The type is qualified because the member has the same name, which would otherwise change its
  // meaning inside the struct.
  image::RootFS RootFS;
  image::Metadata Metadata;
  std::optional<ocispec::Descriptor> Descriptor;
  std::vector<ManifestSummary> Manifests;
};
BOOST_DESCRIBE_STRUCT(InspectResponse, (),
                      (ID, RepoTags, RepoDigests, Parent, Comment, Created, Container, ContainerConfig, NorvakVersion,
                       Author, Config, Architecture, Variant, Os, OsVersion, Size, VirtualSize, GraphDriver, RootFS,
                       Metadata, Descriptor, Manifests))
NORVAK_TAGS(InspectResponse, {"ID", R"(json:"Id")"}, {"Created", R"(json:",omitempty")"},
            {"Container", R"(json:",omitempty")"}, {"ContainerConfig", R"(json:",omitempty")"},
            {"Variant", R"(json:",omitempty")"}, {"OsVersion", R"(json:",omitempty")"},
            {"VirtualSize", R"(json:",omitempty")"}, {"Descriptor", R"(json:",omitempty")"},
            {"Manifests", R"(json:",omitempty")"})

struct HistoryResponseItem {
  std::string Comment;
  int64_t Created = 0;
  std::string CreatedBy;
  // Written as "Id"; decoding also accepts "id", as the tests show.
  std::string ID;
  int64_t Size = 0;
  Strings Tags;
};
BOOST_DESCRIBE_STRUCT(HistoryResponseItem, (), (Comment, Created, CreatedBy, ID, Size, Tags))
NORVAK_TAGS(HistoryResponseItem, {"ID", R"(json:"Id")"})

// One removed image or one removed tag.
struct DeleteResponse {
  // An entry may fill just one of the two fields, and the empty one is left out: a removed image
  // gives {"Deleted":"sha256:1"}.
  std::string Deleted;
  std::string Untagged;
  friend bool operator==(const DeleteResponse&, const DeleteResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteResponse, (), (Deleted, Untagged))
NORVAK_TAGS(DeleteResponse, {"Deleted", R"(json:",omitempty")"}, {"Untagged", R"(json:",omitempty")"})

struct PruneReport {
  std::optional<std::vector<DeleteResponse>> ImagesDeleted;
  // Unsigned 64 bits, as the tests decode 18446744073709551615, which is 2^64 - 1 and too large
  // for int64_t.
  uint64_t SpaceReclaimed = 0;
};
BOOST_DESCRIBE_STRUCT(PruneReport, (), (ImagesDeleted, SpaceReclaimed))

}  // namespace norvak::engineclient::api::types::image

// Each line here pairs with a NORVAK_JSON_INSTANTIATE line in codecs.cpp, so the two lists must
// change together. They stand after the descriptions and tags, which the codec is built from.
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::image::InspectResponse);
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::image::Summary);
