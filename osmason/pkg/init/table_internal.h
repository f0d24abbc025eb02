// What the task table's files share (not for users of the package).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/services/services.h"
#include "osmason/pkg/init/metadata/metadata.h"

namespace norvak::base {
class Command;
}  // namespace norvak::base

namespace norvak::ipc {
class Server;
}  // namespace norvak::ipc

namespace norvak::osmason::init::table_internal {

const logger::ComponentLogger& Log();

inline constexpr const char* kGuestServices = "/run/guest-services";
inline constexpr const char* kHostServices = "/run/host-services";

// The process's settings, fetched from the host's backend once it answers.
metadata::Metadata* ProcessMetadata();

using MakeServer = std::function<base::Result<std::unique_ptr<ipc::Server>>()>;
// Listens on path now; the task serves the IPC server that make builds from the event loop, for
// as long as its context lasts, and holds no thread meanwhile.
base::Result<services::StartFunc> StartServer(const base::Context& ctx, const std::string& path, MakeServer make);

// Starts cmd and calls finish with what Run would have returned, once the child has exited and
// been reaped: the event loop watches the child's exit, and no thread waits for it meanwhile.
// The command's own context still stops the child (its cancel signal, then its wait delay).
void RunFromLoop(std::shared_ptr<base::Command> cmd, std::function<void(base::Error)> finish);

}  // namespace norvak::osmason::init::table_internal
