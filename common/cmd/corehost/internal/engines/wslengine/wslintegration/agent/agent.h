// The integration agent: carries the life of one integrated user distribution. It runs the
// distribution proxy with the current settings, restarts it when they change, waits for the
// distribution to answer the cross-distribution service and gives the proxy's failures a
// recovery for the user.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/proxy.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent {

struct AgentSettings {
  bool ShowKubernetesSystemContainers = false;
  bool ContainerIsolation = false;
  bool EnableCrossDistroMounts = false;
  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

class DistroChecker {
 public:
  virtual ~DistroChecker() = default;
  virtual base::Error CheckDistro(const base::Context& ctx, const std::string& distro) = 0;
};

class WslIntegrationAgent {
 public:
  virtual ~WslIntegrationAgent() = default;
  virtual std::string Distro() const = 0;
  virtual void EnableCrossDistroMounts() = 0;
  virtual bool IsRunning() = 0;
  virtual base::Error MergeKubeConfig(const base::Context& ctx, const std::string& pkiFolder) = 0;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual base::Error SyncDesktopModules(const base::Context& ctx) = 0;
  virtual void Update(const AgentSettings& settings) = 0;
  virtual base::Error WaitForDistroReady(const base::Context& ctx) = 0;
  // Puts another proxy in the agent's place.
  virtual void WithWslDistroProxy(std::shared_ptr<wsldistroproxy::DistroProxy> proxy) = 0;
};

// An agent for the distribution, whose readiness is checked through the cross-distribution
// service at address.
std::shared_ptr<WslIntegrationAgent> New(const std::string& distro, const AgentSettings& settings,
                                         const std::string& address);

// A client of the cross-distribution service used for its readiness check.
std::shared_ptr<DistroChecker> NewDistroChecker(const std::string& distro, const std::string& address);

// An agent over the given proxy and checker, waiting at most readyTimeout for readiness.
std::shared_ptr<WslIntegrationAgent> newAgent(std::shared_ptr<wsldistroproxy::DistroProxy> proxy,
                                              std::shared_ptr<DistroChecker> checker, const AgentSettings& settings,
                                              base::Duration readyTimeout = std::chrono::seconds(60));

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent
