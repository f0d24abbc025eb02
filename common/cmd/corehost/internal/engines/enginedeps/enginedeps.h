// Everything the engines need from the rest of the backend, behind one interface: the socket
// forwarder and the virtual network around every start and stop of the VM, init's control API
// for an orderly power-off, the engine API's readiness, the command-line context, the WSL
// update, the legacy data distribution's ISO cache and the host entries of Windows containers.
// Most operations do nothing in the "windows" mode, where no VM exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/app/reset.h"
#include "common/cmd/corehost/internal/engines/engine/engine.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/windows/wmi/wmi.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::socketforward {
class SocketForwarder;
}
namespace norvak::corehost::handlers::pause {
class Handler;
}
namespace norvak::corehost::usernet {
class Network;
}

namespace norvak::corehost::engines::enginedeps {

// The legacy data distribution's ISO cache as WSL's share shows it.
inline constexpr const char* kISOCacheDir = R"(\\wsl$\norvak-desktop-data\isocache\)";

class EngineDependencies : public engine::Dependencies {
 public:
  virtual base::Result<bool> CheckForWSLUpdate(const base::Context& ctx) = 0;
  virtual base::Error ClearISOCache() = 0;
  virtual base::Error ConnectToDistro() = 0;
  virtual base::Result<int> GetLocalhostPort() = 0;
  virtual base::Error InjectHostsOnWindowsContainerStart(const base::Context& ctx) = 0;
  virtual bool IsRosettaEnabled() = 0;
  virtual void LeakOpenConnections(const base::Context& ctx, const engine::ContainerMode& mode) = 0;
};

// What the controller uses of the socket forwarder.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual base::Error Reset() = 0;
  virtual base::Error ConnectToDistro() = 0;
  virtual void LeakOpenConnections() = 0;
  virtual void StopForwardingDials() = 0;
  // Whether a session with the VM serves dials now.
  virtual bool Connected() = 0;
  // The failure queue of the current session.
  virtual std::shared_ptr<base::Channel<base::Error>> Errors() = 0;
  virtual base::Result<int> GetLocalhostPort() = 0;
};
std::shared_ptr<Forwarder> ForwarderOf(std::shared_ptr<socketforward::SocketForwarder> sf);

// What the controller uses of the virtual network.
class Network {
 public:
  virtual ~Network() = default;
  virtual void CloseAllConnections() = 0;
  virtual void StartForwardingDials() = 0;
  virtual void StopForwardingDials() = 0;
  virtual void LeakOpenConnections() = 0;
};
std::shared_ptr<Network> NetworkOf(std::shared_ptr<usernet::Network> n);

class CLIContextManager {
 public:
  virtual ~CLIContextManager() = default;
  virtual base::Error Ensure(const base::Context& ctx, const app::CliContextConfig& config) = 0;
};

class PauseHandler {
 public:
  virtual ~PauseHandler() = default;
  virtual base::Error Unpause(const base::Context& ctx) = 0;
};
std::shared_ptr<PauseHandler> PauseHandlerOf(std::shared_ptr<handlers::pause::Handler> h);

// The engine paths the controller reads.
struct Paths {
  // The host end of init's control API.
  std::string VmControlInitHostSocket;
  // The installation's command-line program.
  std::string NorvakCLIBinary;
};
// The pipe "norvakControlInit" and the installation's command-line program.
Paths DefaultPaths();

// Makes the engine API client that WaitForNorvakd pings for a mode.
using EngineClientFunc = std::function<base::Result<engineclient::client::ClientPtr>(const engine::ContainerMode&)>;
// The current engine's pipe for "windows", the Linux engine's own pipe for the other modes.
EngineClientFunc PipeEngineClients();
// The engine API at host ("unix://PATH") for every mode.
EngineClientFunc EngineClientAt(std::string host);

// Pings the engine API at host once a second until it answers; no error also when ctx ends
// first. Logs every 30 s that it is still waiting.
base::Error WaitForEngineAPI(const base::Context& ctx, const std::string& host);

// The network adapter configurations the host's WMI lists.
base::Result<std::vector<windows::wmi::Win32_NetworkAdapterConfiguration>> HostNetworkAdapters();

// The IPv4 address written into Windows containers for the host's names: the first IPv4
// address of the adapter with an address, a default gateway and the highest metric.
base::Result<std::string> LocalIPAddress(std::vector<windows::wmi::Win32_NetworkAdapterConfiguration> adapters);

struct Collaborators {
  // None where the engine's socket is reached directly (no forwarder to reset or watch).
  std::shared_ptr<Forwarder> sfwd;
  // None while the backend runs no virtual network: resetting it then has nothing to do.
  std::shared_ptr<Network> network;
  // None: the command-line context is left as it is (logged at every start).
  std::shared_ptr<CLIContextManager> clicontextManager;
  std::shared_ptr<features::Query> featureQuery;
  std::shared_ptr<PauseHandler> pauseHandler;
  enginedeps::Paths paths;
  // The backend's check whether WSL must be updated.
  std::function<base::Result<bool>(const base::Context&)> wslUpdateCheck;
  // The WSL update flow (context, install mode, whether "MinimumWSLVersion" is on).
  std::function<base::Error(const base::Context&, const std::string&, bool)> wslUpdate;
  EngineClientFunc engineClient = PipeEngineClients();
  // The Windows engine's own API, whose container starts get the host entries.
  std::function<base::Result<engineclient::client::ClientPtr>()> windowsEngineClient = engineapi::NewWindowsRawClient;
  // The host's network adapters, where the address written into a container comes from.
  std::function<base::Result<std::vector<windows::wmi::Win32_NetworkAdapterConfiguration>>()> networkAdapters =
      HostNetworkAdapters;
};

std::shared_ptr<EngineDependencies> New(Collaborators c);

}  // namespace norvak::corehost::engines::enginedeps
