// Mounts of a container's host configuration. Every field is left out of the JSON when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::engineclient::api::types::mount {

struct BindOptions {
  std::string Propagation;
  // False is also the empty value, so after encoding, a flag set to false looks the same as one
  // never set.
  bool NonRecursive = false;
  bool CreateMountpoint = false;
  bool ReadOnlyNonRecursive = false;
  bool ReadOnlyForceRecursive = false;
  friend bool operator==(const BindOptions&, const BindOptions&) = default;
};
// The codec knows only the members named here, while the defaulted operator== compares whatever
// the struct holds. A field added to the struct but not to this list would count in comparisons
// and be missing from the JSON.
BOOST_DESCRIBE_STRUCT(BindOptions, (),
                      (Propagation, NonRecursive, CreateMountpoint, ReadOnlyNonRecursive, ReadOnlyForceRecursive))
NORVAK_TAGS(BindOptions, {"Propagation", R"(json:",omitempty")"}, {"NonRecursive", R"(json:",omitempty")"},
            {"CreateMountpoint", R"(json:",omitempty")"}, {"ReadOnlyNonRecursive", R"(json:",omitempty")"},
            {"ReadOnlyForceRecursive", R"(json:",omitempty")"})

struct Driver {
  std::string Name;
  // An ordered map, so neither equality nor the order of the keys depends on the order of
  // insertion.
  std::map<std::string, std::string> Options;
  friend bool operator==(const Driver&, const Driver&) = default;
};
BOOST_DESCRIBE_STRUCT(Driver, (), (Name, Options))
NORVAK_TAGS(Driver, {"Name", R"(json:",omitempty")"}, {"Options", R"(json:",omitempty")"})

struct VolumeOptions {
  bool NoCopy = false;
  std::map<std::string, std::string> Labels;
  std::string Subpath;
  // An absent driver and a present one with empty fields are unequal under operator==.
  std::optional<Driver> DriverConfig;
  friend bool operator==(const VolumeOptions&, const VolumeOptions&) = default;
};
BOOST_DESCRIBE_STRUCT(VolumeOptions, (), (NoCopy, Labels, Subpath, DriverConfig))
NORVAK_TAGS(VolumeOptions, {"NoCopy", R"(json:",omitempty")"}, {"Labels", R"(json:",omitempty")"},
            {"Subpath", R"(json:",omitempty")"}, {"DriverConfig", R"(json:",omitempty")"})

struct ImageOptions {
  std::string Subpath;
  friend bool operator==(const ImageOptions&, const ImageOptions&) = default;
};
BOOST_DESCRIBE_STRUCT(ImageOptions, (), (Subpath))
NORVAK_TAGS(ImageOptions, {"Subpath", R"(json:",omitempty")"})

struct TmpfsOptions {
  // Zero is left out of the JSON, so it reads the same as no size given.
  int64_t SizeBytes = 0;
  // JSON has no octal numbers, so permissions 0755 stand here as 493.
  uint32_t Mode = 0;  // file mode bits as the engine sends them
  // The inner lists keep their grouping: {{"a","b"}} and {{"a"},{"b"}} are different values.
  std::vector<std::vector<std::string>> Options;
  friend bool operator==(const TmpfsOptions&, const TmpfsOptions&) = default;
};
BOOST_DESCRIBE_STRUCT(TmpfsOptions, (), (SizeBytes, Mode, Options))
NORVAK_TAGS(TmpfsOptions, {"SizeBytes", R"(json:",omitempty")"}, {"Mode", R"(json:",omitempty")"},
            {"Options", R"(json:",omitempty")"})

struct ClusterOptions {
  // With no members, two of these are always equal; in a Mount only the presence of the record
  // says something.
  friend bool operator==(const ClusterOptions&, const ClusterOptions&) = default;
};
// The empty lists are still needed, as they tell the codec that the type is a record without
// members.
BOOST_DESCRIBE_STRUCT(ClusterOptions, (), ())

struct Mount {
  std::string Type;  // "bind", "volume", "tmpfs", "npipe", "cluster" or "image"
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::string Consistency;
  // The types are qualified with mount:: because each member bears the name of its type. The five
  // records are independent optionals, and nothing in this struct ties them to the value of Type.
  std::optional<mount::BindOptions> BindOptions;
  std::optional<mount::VolumeOptions> VolumeOptions;
  std::optional<mount::ImageOptions> ImageOptions;
  std::optional<mount::TmpfsOptions> TmpfsOptions;
  std::optional<mount::ClusterOptions> ClusterOptions;
  friend bool operator==(const Mount&, const Mount&) = default;
};
BOOST_DESCRIBE_STRUCT(Mount, (),
                      (Type, Source, Target, ReadOnly, Consistency, BindOptions, VolumeOptions, ImageOptions,
                       TmpfsOptions, ClusterOptions))
NORVAK_TAGS(Mount, {"Type", R"(json:",omitempty")"}, {"Source", R"(json:",omitempty")"},
            {"Target", R"(json:",omitempty")"}, {"ReadOnly", R"(json:",omitempty")"},
            {"Consistency", R"(json:",omitempty")"}, {"BindOptions", R"(json:",omitempty")"},
            {"VolumeOptions", R"(json:",omitempty")"}, {"ImageOptions", R"(json:",omitempty")"},
            {"TmpfsOptions", R"(json:",omitempty")"}, {"ClusterOptions", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::mount
