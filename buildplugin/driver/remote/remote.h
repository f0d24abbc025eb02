// The driver of a build engine daemon that somebody else runs at an address: it only dials it,
// over TLS when asked, and tells whether it answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "buildplugin/driver/driver.h"

namespace norvak::buildplugin::driver::remote {

inline constexpr std::string_view kDriverName = "remote";

// Registers the factory under "remote"; once is enough, again changes nothing.
void Init();

// Whether the endpoint's scheme names a daemon address ("tcp", "unix", "npipe", "ssh", and the
// helper schemes "norvak-container" and "kube-pod").
base::Error IsValidEndpoint(std::string_view endpoint);

// "npipe" opens the named pipe at address; other networks go to the stream dialer.
base::Result<std::unique_ptr<netconn::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                         std::string_view address);

}  // namespace norvak::buildplugin::driver::remote
