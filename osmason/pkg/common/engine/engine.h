// The Linux build's rules for reaching the container engine: which socket, the transport's
// limits, the network-mode and isolation values, and the file-sharing path rewriting.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::common::engine {

inline constexpr std::string_view kEngineSocket = "/var/run/norvak.sock";
inline constexpr std::string_view kRawSocket = "/var/run/norvak.raw.sock";
inline constexpr std::string_view kDefaultHost = "unix:///var/run/norvak.sock";
inline constexpr std::string_view kDefaultVersion = "1.48";

// Refuses a Unix socket address the kernel cannot take: "unix socket path %q is too long".
base::Error CheckUnixAddress(std::string_view address);
// The protocol check of the transport set-up: "npipe" gives "protocol not available".
base::Error CheckProtocol(std::string_view protocol);
// Named pipes do not exist here: always "address family not supported by protocol".
base::Error DialPipe();

bool IsWindowsPath(std::string_view path);
// The mount prefix and the path beneath it for a file-sharing server path.
base::Result<std::pair<std::string, std::string>> GetClientPath(std::string_view server_path);

bool IsBridge(std::string_view mode);
bool IsHost(std::string_view mode);
bool IsContainer(std::string_view mode);
bool IsPrivate(std::string_view mode);
bool IsUserDefined(std::string_view mode);
std::string NetworkName(std::string_view mode);
bool IsolationIsValid(std::string_view isolation);

}  // namespace norvak::osmason::common::engine
