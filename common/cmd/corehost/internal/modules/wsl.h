// The modules' Linux plug-ins in the user's integrated WSL distributions: one shared file in
// the modules folder, a symbolic link to it in each distribution's ~/.norvak/cli-plugins, and
// the user's own plug-in of that name kept in a backup on the host until a reset puts it back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/partial.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/modules/utils/extract.h"
#include "common/pkg/backend/modules/modules.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"

namespace norvak::corehost::modules {

class WSLHelper {
 public:
  virtual ~WSLHelper() = default;
  virtual base::Result<windows::wsl::wsldistro::DistroMap> ListDistros(const base::Context& ctx) = 0;
  // The command's standard output, and the error when it failed.
  virtual base::Partial<std::string> RunCommand(const base::Context& ctx, std::vector<std::string> args) = 0;
};
// Over the WSL command.
std::shared_ptr<WSLHelper> NewWSLHelper();

// Where the distribution mounts the host's drives (its /etc/wsl.conf over WSL's defaults).
base::Result<std::string> GetMountRootFolder(const base::Context& ctx, WSLHelper& wsl, const std::string& distro);

// The distribution side of the modules' plug-ins, for one modules folder.
class WSLPlugins {
 public:
  WSLPlugins(std::shared_ptr<WSLHelper> wsl, std::shared_ptr<backend::modules::SettingsAccessor> settings,
             std::string modulesFolder);

  // Extracts the image's Linux contents into the work folder, moves the plug-in
  // <work>/cli-plugins/<plugin>/linux/norvak-<plugin> into the modules folder and links it into
  // every integrated distribution.
  base::Error deployCliPluginInWslDistros(const base::Context& ctx, utils::ImageExtractor& extractor,
                                          const std::string& plugin, const std::string& work, const std::string& image);
  // mountedModules: the modules folder as GetHostMountedPath gives it.
  base::Error DeployWslCLiPluginInDistro(const base::Context& ctx, const std::string& distro,
                                         const std::string& plugin, const std::string& mountedModules);
  base::Error resetWslCliPLugin(const base::Context& ctx, const std::string& plugin);

 private:
  base::Result<std::vector<std::string>> integratedDistros(const base::Context& ctx);
  // A shell command line run in the distribution as its default user.
  base::Partial<std::string> sh(const base::Context& ctx, const std::string& distro, const std::string& line);
  std::string backupFile(const std::string& plugin, const std::string& distro) const;

  std::shared_ptr<WSLHelper> wsl;
  std::shared_ptr<backend::modules::SettingsAccessor> settings;
  std::string modulesFolder;
};

// The modules folder's form below a distribution's mount root: the Windows path of a folder in
// the drives folder, else the path itself.
std::string MountedModulesFolder(const std::string& modulesFolder);

}  // namespace norvak::corehost::modules
