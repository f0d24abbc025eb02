// Engine API clients bound to the desktop's engine pipes, and waiting for an engine to answer.
//
// The namespace is not named after the folder: a namespace norvak::norvak would capture every
// "norvak::" qualified name written inside the project's namespaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/client/client.h"

namespace norvak::engineapi {

// The Linux engine's own API, forwarded unchanged from the VM.
inline constexpr std::string_view kLinuxEnginePipe = "norvak_engine_linux";
// The Windows-containers engine's own API.
inline constexpr std::string_view kWindowsEnginePipe = "norvak_engine_windows";
// The engine API proxy's endpoint for whichever engine is current.
inline constexpr std::string_view kCurrentEnginePipe = "norvakDesktopEngine";

// The engine address of a pipe: "npipe://\\.\pipe\" + the integration-test prefix + name.
std::string PipeHost(std::string_view pipe_name);

// The options every constructor starts with: the "Norvak-Desktop" user agent, the pipe's
// host and API version negotiation.
std::vector<engineclient::client::Opt> rawClientOpts(std::string_view pipe_name);

base::Result<engineclient::client::ClientPtr> NewLinuxRawClient();
// The caller's options come after the defaults and so override them.
base::Result<engineclient::client::ClientPtr> NewLinuxRawClientWithOptions(std::vector<engineclient::client::Opt> opts);
base::Result<engineclient::client::ClientPtr> NewWindowsRawClient();
base::Result<engineclient::client::ClientPtr> NewClientWithCurrentEngine();

// Pings until the engine answers (once a second, a progress line every 30 s); when ctx ends
// first, its error wrapped with "waiting for engine".
base::Error WaitForEngineWithContext(const base::Context& ctx, engineclient::client::Client& cli);

namespace detail {
// WaitForEngineWithContext with its periods given.
base::Error WaitForEngine(const base::Context& ctx, engineclient::client::Client& cli, base::Duration poll,
                          base::Duration progress);
}  // namespace detail

}  // namespace norvak::engineapi
