// Starts the system's two Linux programs inside WSL distributions and watches them: kindling,
// which boots the VM from the system distribution and runs for as long as the engine runs,
// and, in legacy mode, storewell, which keeps the data distribution alive. Their output is
// logged line by line and watched for readiness and error lines; watcher tasks join the
// engine run's task group, so that a failure of either ends the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "common/pkg/logger/writer.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner::bootstrap {

const base::Error& ErrWSLEngineTerminatedAbruptly();
const base::Error& ErrWSLDataDistroDriveMissing();
const base::Error& ErrStorewellFailedToStart();
const base::Error& ErrWSLVMCreationFailed();

// The base image and the command-line image, as paths in the system distribution.
using KindlingPaths = std::function<base::Result<std::pair<std::string, std::string>>()>;
// Whether a path of WSL's file share (\\wsl$\<distro>\...) exists.
using PathExists = std::function<bool(const std::string&)>;

// Starts kindling in the system distribution; returns once it has printed its readiness
// line (no error) or ctx ends (its error). Its watchers run in group.
base::Error bootstrap(const base::Context& ctx, const std::shared_ptr<windows::wsl::wslexec::WSLExec>& wsl,
                      const std::string& distro, const KindlingPaths& paths, const std::vector<std::string>& extraArgs,
                      base::ErrGroup& group);

// Starts storewell in the data distribution; returns once it is ready, or with the start's
// failure.
base::Error keepalive(const base::Context& ctx, const std::shared_ptr<windows::wsl::wslexec::WSLExec>& wsl,
                      const std::string& distro, base::ErrGroup& group, base::Duration timeout,
                      const PathExists& exists, base::Duration tick = std::chrono::seconds(5));

}  // namespace norvak::corehost::engines::wslengine::wslprovisioner::bootstrap
