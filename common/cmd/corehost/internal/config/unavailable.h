// The backend's components whose subsystems are not built yet, each as the small interface the
// assembly and the start-up code use, with a form that says it is not available. A subsystem's
// own work replaces its form here without touching the assembly's other lines.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/engines/engines.h"

namespace norvak::corehost::config {

// "not available"; each form wraps it with its component's name.
const base::Error& ErrNotAvailable();

// The engine state machine.
class Engines {
 public:
  virtual ~Engines() = default;
  // Runs the engines from the event loop until ctx ends or they fail: returns at once, and
  // done gets how they ended, once.
  virtual void Begin(const base::Context& ctx, std::function<void(base::Error)> done) = 0;
  // Stops the engines in order; bounded by itself.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

// The engine API proxy server.
class APIProxyServer {
 public:
  virtual ~APIProxyServer() = default;
  // Builds the first proxies, before anything serves them.
  virtual base::Error Initialize(const base::Context& ctx) = 0;
  virtual void Shutdown() = 0;
};

// The sign-in component that the engines may have to wait for.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Error AutoLogin(const base::Context& ctx) = 0;
  virtual void OnSignInStatusChange(std::function<void(bool signedIn)> callback) = 0;
};

// The installation integrity component; on this platform it has nothing to check.
class Integrity {
 public:
  virtual ~Integrity() = default;
  virtual void Stop() = 0;
};

// Whether WSL must be updated before the WSL engine can start.
class WslUpdateCheck {
 public:
  virtual ~WslUpdateCheck() = default;
  virtual base::Result<bool> UpdateRequired(const base::Context& ctx) = 0;
};

std::shared_ptr<Integrity> IntegrityStub();

// The settings manager's collaborators. A settings change reaches each of them, so none may be
// left empty: the engines are the manager's own operations (none when api is empty); usage
// events are dropped until a live tracker replaces that one; the others say they are not
// available; the resource saver is the one that pauses the VM.
app::Collaborators SettingsCollaborators(std::shared_ptr<engines::API> api,
                                         std::shared_ptr<app::IdleMonitor> idleMonitor);

}  // namespace norvak::corehost::config
