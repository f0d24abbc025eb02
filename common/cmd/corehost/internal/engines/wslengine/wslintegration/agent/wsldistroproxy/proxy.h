// The integration of the engine into one user distribution: prepares the distribution for
// the command-line tool, runs the distribution helper and the tool's API server until it is
// stopped, and undoes what it set; gives the distribution the built-in cluster's kubeconfig
// and links the modules' command-line plug-ins into it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/runner.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

using Signal = std::shared_ptr<base::Channel<bool>>;
using CrossDistroClientFactory = std::function<std::shared_ptr<windows::crossdistro::Client>()>;
using PathGetter = std::function<base::Result<std::string>()>;

const base::Error& ErrEnableCrossDistroMount();
const base::Error& ErrSetupGroups();

class DistroProxy {
 public:
  virtual ~DistroProxy() = default;
  virtual std::string DistroName() const = 0;
  virtual base::Error KillLeaked(const base::Context& ctx) = 0;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual base::Error SyncDesktopModules(const base::Context& ctx) = 0;
  virtual base::Error UpdateKubeconfig(const base::Context& ctx) = 0;
  virtual void WithCrossDistroClientGetter(CrossDistroClientFactory factory) = 0;
  // The three flags: on with true, off with false.
  virtual void WithCrossDistroMounts(bool on) = 0;
  virtual void WithContainerIsolation(bool on) = 0;
  virtual void WithKubeSystemContainers(bool on) = 0;
  virtual void WithNotifyOnStarted(Signal notify) = 0;
  virtual void WithPkiFolder(std::string folder) = 0;
  virtual void WithResourcesDirGetter(PathGetter getter) = 0;
};

std::shared_ptr<DistroProxy> NewDistroProxy(std::string distroName, std::shared_ptr<DistroRunner> runner,
                                            CrossDistroClientFactory createCrossDistroClient, PathGetter getResourcesDir);

// The Windows path's form below a WSL mount root: "C:\a\b" gives "c/a/b".
std::string GetHostMountedPath(std::string_view windowsPath);

// The names N of the folders of modulesDir whose plug-in cli-plugins-wsl/norvak-N exists;
// none when modulesDir does not exist.
base::Result<std::vector<std::string>> listModulesToSync(const std::string& modulesDir);

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
