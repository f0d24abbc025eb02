// Test support: the build engine image in a test's engine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/strings.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer.h"
#include "engineclient/enginetest/engine.h"
#include "standins/craftmilld/image/image_testing.h"

namespace norvak::buildplugin::driver::norvakcontainer::testing {

// The image tavro/craftmill:millctl-stable-1 in the engine: craftmilld its entry point, serving
// its default socket, mortise beside it.
inline base::Result<std::string> ImportBuildEngineImage(engineclient::enginetest::Engine& engine,
                                                        const std::string& craftmilld, const std::string& mortise,
                                                        const std::string& ref = std::string(kDefaultImage)) {
  auto tarball = standins::craftmilld::image::testing::ImageTarball(engine.Dir(), craftmilld, mortise);
  if (!tarball.ok()) return tarball.error();
  std::vector<std::string> args = {"import"};
  args.insert(args.end(), standins::craftmilld::image::testing::kImageChanges.begin(),
              standins::craftmilld::image::testing::kImageChanges.end());
  args.insert(args.end(), {*tarball, ref});
  auto id = engine.Run(args);
  std::error_code ec;
  std::filesystem::remove(*tarball, ec);
  if (!id.ok()) return id.error();
  return std::string(base::TrimSpace(*id));
}

}  // namespace norvak::buildplugin::driver::norvakcontainer::testing
