// Transformation images: containers that read a rendered Compose model from /in (and templates
// from /templates) and write what they make of it into /out.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/command/cli.h"
#include "cli/config/configfile/configfile.h"
#include "common/pkg/composeloader/loader.h"
#include "engineclient/api/types/image/image.h"
#include "engineclient/reference/reference.h"

namespace norvak::translume::pkg {

inline constexpr std::string_view TransformationLabel = "com.norvak.translume";
inline constexpr std::string_view TransformationLabelValue = "transformation";
inline constexpr std::string_view DefaultTransformationName = "norvak/translume-kubernetes";
inline constexpr std::string_view TransformerBaseImage = "norvak/translume-transformer";
// The default transformation runs with the user's output folder mounted: it is taken by this
// digest, never by whatever its tag points at now. The command-line configuration's
// plugins.translume.kubernetesDigest replaces it.
inline constexpr std::string_view DefaultTransformationDigest =
    "sha256:5f3c0a7e9b1d2c4e6f8a0b2d4c6e8f0a1b3d5c7e9f1a3b5d7c9e1f3a5b7d9c1e";
inline constexpr std::string_view DigestSetting = "kubernetesDigest";

// "norvak/translume-kubernetes@<digest>", the digest from the setting when it is set.
base::Result<std::string> DefaultTransformation(cli::config::configfile::ConfigFile& config);

base::Result<engineclient::api::types::image::InspectResponse> InspectWithPull(const base::Context& ctx,
                                                                              cli::command::Cli& cli,
                                                                              const std::string& ref);
base::Result<std::string> encodeAuth(const engineclient::reference::Reference& ref,
                                     cli::config::configfile::ConfigFile& config);

base::Error Convert(const base::Context& ctx, cli::command::Cli& cli, const YAML::Node& model,
                    const std::string& output, const std::string& templates,
                    const std::vector<std::string>& transformations);
base::Error List(const base::Context& ctx, cli::command::Cli& cli);
base::Error Create(const base::Context& ctx, cli::command::Cli& cli, const std::string& path,
                   const std::string& from);

}  // namespace norvak::translume::pkg
