// The direct VM runner: boots the system's Linux VM as a compute system, without the
// privileged service, and blocks until it ends. Nothing in the backend starts it.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/backend/client.h"

namespace norvak::win::backend::vm {

// Announces the start on the backend (component "vm"), then creates, starts and waits for the
// VM whose files are in root. Returns once the VM has ended, ctx has ended (no error for
// either) or a step has failed. dataFolder plays no part.
base::Error Start(const base::Context& ctx, const std::string& root, const std::string& dataFolder,
                  int64_t memoryMiB, int64_t cpus, int64_t diskSizeMiB);
// The same, announcing through the given backend client.
base::Error StartWith(const base::Context& ctx, norvak::backend::Client& backend, const std::string& root,
                      int64_t memoryMiB, int64_t cpus, int64_t diskSizeMiB);

}  // namespace norvak::win::backend::vm
