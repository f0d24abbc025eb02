// The vocabulary of the engine lifecycle: container modes, the rules on settings, and the
// interfaces between the lifecycle manager, one running engine per mode and the hypervisors.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/engine/settings.h"
#include "common/pkg/backend/events/events.h"

namespace norvak::corehost::engines::engine {

using ContainerMode = std::string;

inline const ContainerMode kModeWSL = "linux/wsl";
inline const ContainerMode kModeHyperV = "linux/hyperv";
inline const ContainerMode kModeWindows = "windows";
inline const ContainerMode kModeQemu = "linux/qemu";
inline const ContainerMode kModeQuarlen = "linux/quarlen";
inline const ContainerMode kModeLibkrun = "linux/libkrun";
inline const ContainerMode kModeVirtualizationFramework = "linux/virtualization-framework";

// Engine states as published.
inline const std::string kStopped = "stopped";
inline const std::string kStarting = "starting";
inline const std::string kRunning = "running";
inline const std::string kStopping = "stopping";

ContainerMode Mode(const EngineModeSettings& s);
// The Hyper-V data disk: DataFolder joined with "NorvakDesktop.vhdx".
std::string DiskPath(const VmSettings& s);
bool MustRestartApiProxy(const NetworkSettings& s, const NetworkSettings& other);
// Whether an engine of mode running with `other` must be relaunched to apply `s`.
bool DiffRequiresReset(const EngineSettings& s, const ContainerMode& mode, const EngineSettings& other);

// A failure of an engine after it was running.
struct ErrorEvent {
  ContainerMode Mode;
  base::Error Error;
};
using CrashChannel = base::Channel<ErrorEvent>;

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual base::Error PushEvent(const backend::events::Event& event) = 0;
};

// The mode-specific part that brings the machine and the engine daemon up.
class Hypervisor {
 public:
  virtual ~Hypervisor() = default;
  virtual base::Error Cleanup(const base::Context& ctx, bool keepDisk, const std::string& dataFolder) = 0;
  virtual void ResetState() = 0;
  // Blocks for as long as the machine runs.
  virtual base::Error Run(const base::Context& ctx, const EngineSettings& settings) = 0;
  // Runs the machine without a thread waiting for its end: done gets what Run would return,
  // once, when the machine has ended, from any thread. The task returned (named name) is what
  // still runs of the start, joined once done has been called. The default runs Run on it.
  virtual base::Task Start(std::string name, const base::Context& ctx, const EngineSettings& settings,
                           std::function<void(base::Error)> done);
  virtual void Stop() = 0;
  virtual base::Error WaitForReady(const base::Context& ctx) = 0;
};

// One engine per container mode.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Error Cleanup(const base::Context& ctx, bool keepDisk, const std::string& dataFolder) = 0;
  virtual base::Error Ready(const base::Context& ctx) = 0;
  // Starts the engine if needed and returns at once.
  virtual void Run(const base::Context& ctx, const EngineSettings& settings) = 0;
  virtual std::string State() const = 0;
  virtual void Stop() = 0;
};

// What the engines reach of the rest of the backend: the socket forwarder, init's control API,
// the engine API's readiness, the command-line context and the WSL updater.
class Dependencies {
 public:
  virtual ~Dependencies() = default;
  virtual base::Error Reset(const ContainerMode& mode) = 0;
  virtual void CloseAllConnections(const ContainerMode& mode) = 0;
  virtual void StartForwardingDials(const ContainerMode& mode) = 0;
  virtual base::Error GracefulShutdown(const base::Context& ctx, const ContainerMode& mode) = 0;
  // Blocks until the engine API answers; no error also when ctx ends first.
  virtual base::Error WaitForNorvakd(const base::Context& ctx, const ContainerMode& mode) = 0;
  // Where the socket forwarder reports its own failure; never delivers for "windows".
  virtual std::shared_ptr<base::Channel<base::Error>> Errors(const ContainerMode& mode) = 0;
  virtual base::Error SetNorvakContext(const base::Context& ctx, const ContainerMode& mode, bool analytics) = 0;
  virtual base::Error StartWSLUpdate(const base::Context& ctx, const std::string& installMode) = 0;
};

// Probes once a second until probe answers true, probe fails or ctx ends (no error then).
// The pause between probes ends with ctx, so a cancelled wait returns at once.
base::Error PollUntilReady(const base::Context& ctx, const std::function<base::Result<bool>()>& probe);

}  // namespace norvak::corehost::engines::engine
