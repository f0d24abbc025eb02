// The versions of the product's components this program runs with, and whether it is a
// local (developer) build or runs in development mode.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "common/pkg/version/model/model.h"

namespace norvak::version {

// The program's own application version.
inline constexpr std::string_view kAppVersion = "4.40.0";

// The installation's component versions, with the program's own application version and
// the installed modules' versions applied. Fails only when the versions file's path cannot
// be found; a missing or malformed file gives a partly or wholly empty record.
base::Result<std::shared_ptr<model::Versions>> Load();

// True for a development tree or a build numbered "0" or "1".
base::Result<bool> IsLocalBuild();
// True for a local build or a profile other than "production".
base::Result<bool> IsDevMode();

// For the holders of a loader that tests replace.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual base::Result<std::shared_ptr<model::Versions>> Load() = 0;
};

// The Loader that calls Load.
class loader : public Loader {
 public:
  base::Result<std::shared_ptr<model::Versions>> Load() override { return version::Load(); }
};

// Load, except that a development tree gives no record (nullptr).
base::Result<std::shared_ptr<model::Versions>> loadIfNoDevRoot();

}  // namespace norvak::version
