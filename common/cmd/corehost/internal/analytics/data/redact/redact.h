// What of a container's settings and labels may leave the machine. Paths stay only as far as
// they exist in the image itself, values are reduced to typed placeholders, secrets after
// secret-looking names are blanked, host-side bind sources are dropped, and only the labels
// the system knows are kept, most of them as digests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"
#include "common/pkg/backend/analytics/analytics.h"

namespace norvak::corehost::analytics::data::redact {

// For each path asked about, the longest prefix of it that exists in the image's file system.
using PathsAnswer = std::map<std::string, std::string>;
using PathsCheck = std::function<base::Result<PathsAnswer>(const base::Context& ctx, const std::string& image,
                                                         const std::vector<std::string>& paths)>;

// Asks the image inspector in the VM through its host-side pipe.
PathsCheck newPathsCheck(const std::string& serverPath);

// The settings of a report as they may be sent; fails when the paths cannot be checked.
base::Result<data::ImageUsage> redactFilter(const base::Context& ctx, const PathsCheck& check,
                                            const backend::analytics::ImageUsage& usage);

// The known labels, each "key=value" with its value reported as the rules say; order unspecified.
std::vector<std::string> redactLabels(const std::map<std::string, std::string>& labels);

// The pieces, exposed for their tests.
std::string redactPath(std::string path, const PathsAnswer& answer);
struct mountTarget {
  std::string targetPath;
  std::string options;
};
base::Result<mountTarget> parseBind(std::string_view bind);
std::vector<std::string> redactEnv(const std::vector<std::string>& env);
std::string redactArbitraryValue(std::string_view value);
std::vector<std::string> filterCmd(const std::vector<std::string>& cmd, const PathsAnswer& answer);
std::string whiteListedExtension(std::string_view value);
bool isSecretTrigger(std::string_view name);
bool isToken(std::string_view value);
std::string hash(std::string_view text);
std::string redactDependsOnLabel(std::string_view value);
std::string redactDevcontainerMetadata(std::string_view value);

// The label prefixes of the system's own and the dev-container texts the rules name.
inline constexpr std::string_view kComposeLabelPrefix = "com.norvak.compose.";
inline constexpr std::string_view kExtensionLabelPrefix = "com.norvak.extension.";
inline constexpr std::string_view kDevcontainerOrg = "https://github.com/devcontainers";
inline constexpr std::string_view kDevcontainerFeaturePrefix = "ghcr.io/devcontainers/";

}  // namespace norvak::corehost::analytics::data::redact
