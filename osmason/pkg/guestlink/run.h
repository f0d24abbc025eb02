// guestlink's commands: the proxy run that connects a user's distribution to the engine, the
// clean-up of its tools, and the stop of a running proxy through its pid file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/proxy/proxy_settings.h"
#include "common/pkg/proxy/router.h"
#include "common/pkg/proxy/wslmounts.h"
#include "osmason/pkg/guestlink/paths.h"

namespace norvak::osmason::guestlink {

// The label that names the WSL distribution a container was created from.
inline constexpr const char* kDistroLabel = "com.norvak.desktop.wsl-distro";

struct Options {
  std::string root = kDefaultRoot;
  std::string distro;
  bool showKubeSystemContainers = false;
  bool useSealcell = false;

  Paths paths() const { return Paths{root, distro}; }
};

// Dials the VM's proxy socket for the router and for the engine client.
class wslDialer final : public proxy::Dialer {
 public:
  explicit wslDialer(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  base::Result<std::unique_ptr<proxy::ConnWriteCloser>> Dial(const base::Context& ctx) override;
  std::string TargetEngine() const override { return "Linux-from-wsl"; }
  // The same connections for an HTTP transport.
  httpclient::DialContextFunc HTTPDial() const;

 private:
  const std::string socketPath_;
};

class wslDistroLabelInjector final : public proxy::LabelInjector {
 public:
  explicit wslDistroLabelInjector(std::string distro) : distro_(std::move(distro)) {}
  std::map<std::string, std::string> LabelsToInject(const proxy::jsonedit::Value&, const proxy::jsonedit::Value&) override {
    return {{kDistroLabel, distro_}};
  }

 private:
  const std::string distro_;
};

// The router's settings: the two flags of this run, everything else zero.
std::function<proxy::Settings()> settingsProvider(const Options& opts);

base::Error writePidFile(const std::string& path);
base::Result<int> readPidFile(const std::string& path);
void removePidFile(const std::string& path);
// Sends SIGTERM to the process the pid file names; no file is no process.
base::Error killProxy(const std::string& pidFile);

// Keeps the mount manager's active set in step with the engine's containers and services
// until ctx ends: a full synchronisation at each (re)connection, then one per event that can
// drop a bind.
void listenForDeletesAndSync(const base::Context& ctx, const wslDialer& dialer, proxy::WslMountManager& mounts);

// The backend on its socket as an API-call listener, each notice a round trip to it.
std::shared_ptr<proxy::OnAPICall> newBackendAPICallListener(const std::string& backendSocket);

// The engine-API router's configuration of the distribution: binds through the mount manager,
// the backend's listeners and port service on the shared folder's backend socket.
base::Result<proxy::RouterConfig> newRouterConfig(const Options& opts, std::shared_ptr<proxy::WslMountManager> mounts,
                                                  std::shared_ptr<wslDialer> dialer);

// The proxy run; every failure is fatal. Returns after SIGINT or SIGTERM.
int runProxy(const Options& opts, const std::string& resourcesDir);

}  // namespace norvak::osmason::guestlink
