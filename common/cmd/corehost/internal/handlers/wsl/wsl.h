// The WSL distribution routes: the user's own WSL 2 distributions and those that the
// integration settings select.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/handlers/wsl/wsl_settings.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::wsl {

struct Distro {
  bool IsDefault = false;
  std::string Name;
  std::string State;
  int WSLVersion = 0;
};
using DistroMap = std::map<std::string, Distro>;

// The WSL command's listing of the installed distributions.
class DistroLister {
 public:
  virtual ~DistroLister() = default;
  virtual base::Result<DistroMap> ListDistros(const base::Context& ctx) = 0;
};

// The system's own distributions, which no route offers.
inline constexpr std::string_view kMainDistroName = "norvak-desktop";
inline constexpr std::string_view kDataDistroName = "norvak-desktop-data";

// The WSL 2 (or later) distributions that are not the system's own.
DistroMap WithoutNorvakDesktopDistros(const DistroMap& distros);
// Of those, the ones named in `integrated`, and the default one when enableDefault is set.
DistroMap GetDistrosToIntegrate(const DistroMap& distros, bool enableDefault, const std::vector<std::string>& integrated);

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<DistroLister> wslDistro, std::shared_ptr<component::Settings<WslSettings>> settings)
      : wslDistro(std::move(wslDistro)), settings(std::move(settings)) {}

  std::vector<ipc::Route> Routes() override;

  // Names in ascending byte order.
  base::Result<std::vector<std::string>> GetWslDistros(const base::Context& ctx);
  base::Result<std::vector<std::string>> GetWslIntegratedDistros(const base::Context& ctx);

 private:
  std::shared_ptr<DistroLister> wslDistro;
  std::shared_ptr<component::Settings<WslSettings>> settings;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<DistroLister> wslDistro,
                                    const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::handlers::wsl
