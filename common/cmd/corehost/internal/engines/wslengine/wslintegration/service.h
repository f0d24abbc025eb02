// The WSL integration service: decides which of the user's WSL distributions are
// integrated, keeps one integration agent for each, follows the settings and the registered
// distributions, asks the user what to do when an agent fails, and after each pass merges
// the Kubernetes configuration and links the modules into the integrated distributions.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/agent.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/distrowatcher/distrowatcher.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/wslintegration_settings.h"

namespace norvak::corehost::engines::wslengine::wslintegration {

using distrowatcher::Distro;
using distrowatcher::DistroMap;
using ErrorReporter = distrowatcher::ErrorReporter;

// The WSL command operations the service uses.
class WSLDistro {
 public:
  virtual ~WSLDistro() = default;
  virtual base::Partial<DistroMap> ListDistros(const base::Context& ctx) = 0;
  // Runs wsl.exe with args; its output.
  virtual base::Partial<std::string> RunCommand(const base::Context& ctx, std::vector<std::string> args) = 0;
};

// The WSL command through the wsl.exe runner.
std::shared_ptr<WSLDistro> NewWSLDistro();

// "wsl -l -v" output (UTF-8) as distributions.
DistroMap parseListOutput(std::string_view output);

// Where the service finds the cross-distribution service and the cluster's certificates.
struct WslResourcePaths {
  std::string WSLCrossDistroService;
  std::string DefaultPkiFolder;
};
using WslPaths = std::function<WslResourcePaths()>;

class WslIntegrationService {
 public:
  virtual ~WslIntegrationService() = default;
  virtual base::Error Cleanup(const base::Context& ctx) = 0;
  virtual void Start(const base::Context& ctx) = 0;
  virtual void Stop(const base::Context& ctx) = 0;
};

using AgentFactory = std::function<std::shared_ptr<agent::WslIntegrationAgent>(
    const std::string& distro, const agent::AgentSettings& settings, const std::string& address)>;

std::shared_ptr<WslIntegrationService> NewService(std::shared_ptr<ErrorReporter> errorReporter,
                                                  const std::shared_ptr<component::Factory>& factory,
                                                  std::shared_ptr<WSLDistro> wslCtl, WslPaths paths);

// NewService with the distribution watcher and the agent constructor given.
std::shared_ptr<WslIntegrationService> newService(std::shared_ptr<ErrorReporter> errorReporter,
                                                  const std::shared_ptr<component::Factory>& factory,
                                                  std::shared_ptr<WSLDistro> wslCtl, WslPaths paths,
                                                  std::shared_ptr<distrowatcher::DistroWatcher> watcher,
                                                  AgentFactory newAgent);

// The selection rule: WSL 2 distributions other than the system's own that are listed by
// name (exactly) or are WSL's default while enableDefault is set.
DistroMap GetDistrosToIntegrate(const DistroMap& distros, bool enableDefault, const std::vector<std::string>& integrated);

}  // namespace norvak::corehost::engines::wslengine::wslintegration
