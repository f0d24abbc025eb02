// The main language of a cloned repository, found by running a language-detection tool in a
// container over the environment's volume.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "worktable/pkg/progress/progress.h"

namespace norvak::worktable::linguist {

// The published tool, version 7.20.0.
inline constexpr std::string_view kImage = "norvak/linguist:7.20.0";

struct Options {
  // The engine's command line, run by name from the search path.
  std::string cli = "norvak";
  std::string image = std::string(kImage);
};

// The language with the largest share of the repository in the volume (seen by the tool at
// "/repo"); build files, shell scripts and HTML do not count. The tool is pulled first when the
// engine has no such image.
base::Result<std::string> GetRepositoryLanguage(const base::Context& ctx, const std::string& volume,
                                                progress::Logger& logger, const Options& opts = {});

// GetRepositoryLanguage in its two steps, so that the tool can be made present before the
// repository is: the pull of a tool the engine lacks (never reported: the detection fails on
// its own), then the detection itself.
void EnsureTool(const base::Context& ctx, progress::Logger& logger, const Options& opts = {});
base::Result<std::string> DetectLanguage(const base::Context& ctx, const std::string& volume, progress::Logger& logger,
                                         const Options& opts = {});

// The language with the largest percentage in the tool's JSON answer.
base::Result<std::string> MainLanguage(std::string_view toolOutput);

}  // namespace norvak::worktable::linguist
