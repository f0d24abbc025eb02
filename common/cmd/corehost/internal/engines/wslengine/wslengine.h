// The machine of the WSL 2 mode: the system's own distribution, run through the WSL command,
// with the engine API service started inside it. The engine listens on a Unix socket in the
// distribution's socket folder, which the host reaches by path (the link that stands in for
// the VM's socket transport here).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/engines/engine/engine.h"
#include "common/cmd/corehost/internal/engines/engine/runslot.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace norvak::corehost::engines::wslengine {

struct Options {
  std::string Distro = "norvak-desktop";
  // Where the distribution is imported when it is not registered yet, and its root tarball;
  // with no image an unregistered distribution is an error.
  std::string InstallDir;
  std::string Image;
  // The host folder the distribution sees at the VM socket folder.
  std::string SocketDir;
  // The program run in the distribution beside the engine that carries published ports (a
  // path of the distribution's image): it dials the host's data connection at
  // TunnelryDataSocket. Empty: none runs.
  std::string PortsForwarder;
};

// The engine API as the host reaches it: "unix://<SocketDir>/engine.sock".
std::string EngineHost(const Options& o);

// The host end of the published ports' data connection, where the distribution dials it.
std::string TunnelryDataSocket(const Options& o);

// Where the system distribution's image holds the ports' forwarder: in the VM's programs folder.
std::string ImagePortsForwarder();

class Machine : public engine::Hypervisor {
 public:
  Machine(Options o, std::shared_ptr<windows::wsl::wslexec::WSLExec> wsl);

  // Stops the distribution; unless keepDisk, unregisters it (its files go with it). Refused
  // while a run is in progress.
  base::Error Cleanup(const base::Context& ctx, bool keepDisk, const std::string& dataFolder) override;
  void ResetState() override { slot_.ResetState(); }
  // Registers the distribution if needed, then runs the engine service in it until the
  // service or the distribution ends (an error) or Stop or ctx ends the run (no error). The
  // distribution is terminated on the way out.
  base::Error Run(const base::Context& ctx, const EngineSettings& settings) override;
  // Cancels the current run and returns once Run has returned.
  void Stop() override { slot_.Stop(); }
  // The outcome of the current start: ready once the engine service is being started inside
  // the distribution. A run that has ended without a failure posted answers no error.
  base::Error WaitForReady(const base::Context& ctx) override { return slot_.WaitForReady(ctx); }

 private:
  base::Error run(engine::RunSlot::Run& run);
  base::Error runWSL(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error ensureRegistered(const base::Context& ctx);
  base::Error terminate(const base::Context& ctx);

  Options o_;
  std::shared_ptr<windows::wsl::wslexec::WSLExec> wsl_;
  engine::RunSlot slot_;
};

}  // namespace norvak::corehost::engines::wslengine
