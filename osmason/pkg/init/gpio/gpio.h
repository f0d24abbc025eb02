// The VM's power button and console: a PL061 GPIO controller's line edge asks for an
// orderly power-off, and the image's console script starts the login on the console.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/services/services.h"

namespace norvak::osmason::init::gpio {

// What a line's edge ends the watcher with.
extern const base::Error ErrPoweroffRequested;
// No controller labelled "pl061" among the gpiochip devices.
extern const base::Error ErrPL061NotFound;

inline constexpr int kLines = 8;

// The first gpiochip device under dev whose label holds "pl061".
base::Result<std::string> findPL061GPIO(const std::string& dev = "/dev");
base::Result<bool> isPL061GPIO(const std::string& path);
// The event descriptor of one line (both edges, input, consumer "gpiomon").
base::Result<int> getGPIOLineEvent(const std::string& path, int line);

// Waits on the lines' event descriptors (index = line): the first event ends with
// ErrPoweroffRequested; the end of ctx with nothing. Closes every descriptor.
base::Error WatchLines(const base::Context& ctx, std::vector<int> fds);

// The initialiser of "pl061": no run function where there is no controller.
services::InitResult startGPIOShutdownWatcher(const base::Context& ctx, const std::string& dev = "/dev");

// The initialiser of "getty": runs the image's console script, when it exists, with only
// INITGETTY and INSECURE set, and waits for it; a failure is the initialiser's.
services::InitResult startGetty(const base::Context& ctx, const std::string& script = "/usr/bin/rungetty.sh");

}  // namespace norvak::osmason::init::gpio
