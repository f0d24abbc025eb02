// Engine addresses as users give them (-H, NORVAK_HOST, a context's host), normalised.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::cli::opts {

inline constexpr std::string_view defaultHTTPHost = "127.0.0.1";
inline constexpr std::string_view defaultHTTPPort = "2375";
inline constexpr std::string_view defaultTLSHTTPPort = "2376";
inline constexpr std::string_view defaultUnixSocket = "/var/run/norvak.sock";
inline constexpr std::string_view defaultNamedPipe = "//./pipe/norvak_engine";
inline constexpr std::string_view DefaultTCPHost = "tcp://127.0.0.1:2375";
inline constexpr std::string_view DefaultTLSHost = "tcp://127.0.0.1:2376";
inline constexpr std::string_view DefaultNamedPipe = "npipe:////./pipe/norvak_engine";
// The default engine address of the command-line programs on this product's host.
inline constexpr std::string_view DefaultHost = DefaultNamedPipe;

base::Result<std::string> ParseHost(bool defaultToTLS, std::string_view val);
base::Result<std::string> ParseTCPAddr(std::string_view tryAddr, std::string_view defaultAddr);

}  // namespace norvak::cli::opts
