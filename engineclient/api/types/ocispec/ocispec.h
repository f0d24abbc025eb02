// Records of the OCI image specification that the engine API carries.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::engineclient::api::types::ocispec {

// The platform an image is built for.
struct Platform {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
  friend bool operator==(const Platform&, const Platform&) = default;
};
BOOST_DESCRIBE_STRUCT(Platform, (), (Architecture, OS, OSVersion, OSFeatures, Variant))
NORVAK_TAGS(Platform, {"Architecture", R"(json:"architecture")"}, {"OS", R"(json:"os")"},
            {"OSVersion", R"(json:"os.version,omitempty")"}, {"OSFeatures", R"(json:"os.features,omitempty")"},
            {"Variant", R"(json:"variant,omitempty")"})

// The platform this program runs on, in canonical names.
Platform DefaultPlatform();
// Canonical OS, architecture and variant names: "x86_64" is "amd64", "aarch64" is "arm64".
Platform Normalize(Platform p);

}  // namespace norvak::engineclient::api::types::ocispec
