// The VM service of an extension as a Compose project: the file written at install, what is
// rewritten in it before its first start, and the state of its containers in listings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/composeloader/loader.h"
#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/extensions/jsonstream/jsonstream.h"
#include "common/pkg/extensions/shellout/shellout.h"

namespace norvak::extensions::extensionmanager {

using Logger = jsonstream::JsonStream;

// The Compose file loader, just what the manager needs: one file's text, its variables
// replaced from env, the project name checked, back out as YAML with the services rewritten.
// Variables come from env alone, never from this process's environment, which holds the
// backend's credentials.
using composeloader::CheckProjectName;
using composeloader::Interpolate;
// Rewrites a compose document for the extension; the rewritten YAML text.
base::Result<std::string> RewriteCompose(std::string_view text, const extension::Extension& e,
                                         const metadata::ExtensionMetadata& md);

// The compose file that names the metadata's vm image as its one service.
std::string ImageComposeDocument(const metadata::ExtensionMetadata& md);

base::Error WriteVMService(const base::Context& ctx, shellout::Tool& tool, Logger& logger,
                           const std::string& containerID, const extension::Extension& e,
                           const metadata::ExtensionMetadata& md);
base::Error RewriteComposeFile(const std::string& path, const extension::Extension& e,
                               const metadata::ExtensionMetadata& md);

struct ProjectStatus {
  std::string Name;
  std::string Status;
};
// The "compose ls --format=json" answer.
base::Result<std::vector<ProjectStatus>> ParseComposeLs(std::string_view out);
std::string ContainerStatus(const base::Context& ctx, shellout::Tool& tool, const std::string& name,
                            const metadata::ExtensionMetadata& md);

}  // namespace norvak::extensions::extensionmanager
