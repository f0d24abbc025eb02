// What the WSL 2 engine and the WSL provisioner share: where the installation keeps the
// distributions' archives and the VM's images, and how a Windows path looks from inside
// kindling's distribution.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace norvak::corehost::engines::wslengine::wsl {

// The installation's resources for the WSL 2 mode.
struct WslResourcePaths {
  std::string BuildNumber;
  std::string Channel;
  std::string BootstrapTarPath;  // kindling's distribution archive
  std::string DataTarPath;       // the legacy data distribution's archive
  std::string WSLCrossDistroService;
  std::string DefaultPkiFolder;
  std::string KindlingVersion;  // what the installed system distribution's /etc/kindling_version must say
};

// The engine paths the WSL side reads: the resources and the Windows paths of the VM's boot
// image and of the command-line tools image.
struct Paths {
  WslResourcePaths Wsl;
  std::string OsmasonBoot;
  std::string WSLCLIISO;
};

// The installation's paths as this machine holds them: the archives by their own paths, the
// images by their Windows paths (kindling reaches them through the host's drives), the
// version from the installation's component versions.
base::Result<Paths> InstallationPaths();

// The path under which kindling's distribution sees a Windows path: C:\Program Files\P\boot.iso
// is /c/Program Files/P/boot.iso, the volume root C:\ is /c/. (with the dot).
base::Result<std::string> toWSLPath(std::string_view windowsPath);

class WslPaths {
 public:
  virtual ~WslPaths() = default;
  // The base image and the command-line image as kindling's distribution sees them.
  virtual base::Result<std::pair<std::string, std::string>> GetKindlingPaths() = 0;
  virtual void Initialize(const wsl::Paths& p) = 0;
  virtual WslResourcePaths Paths() = 0;
};

// Empty until Initialize: the backend's configuration hands it out before the engine paths
// are known.
class wslPaths : public WslPaths {
 public:
  base::Result<std::pair<std::string, std::string>> GetKindlingPaths() override;
  void Initialize(const wsl::Paths& p) override;
  WslResourcePaths Paths() override;

 private:
  std::mutex m_;
  WslResourcePaths resources_;
  std::string OsmasonBootPath;
  std::string CLIISOPath;
};

}  // namespace norvak::corehost::engines::wslengine::wsl
