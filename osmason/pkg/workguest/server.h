// workguest: answers POST "/metrics" with the counters of the environments posted to it, on
// a Unix socket in the VM that corehost forwards to the host.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/pkg/ipc/http_server.h"
#include "platform/conn.h"

namespace norvak::osmason::workguest {

// Unix socket paths at least this long are shortened (the socket address has 108 bytes).
inline constexpr size_t kMaxUnixPath = 108;

// "network:address"; "invalid listener address: %v" without a ":".
base::Result<std::unique_ptr<netconn::SocketListener>> ListenOn(std::string_view address);
// "unix" (a path), "fd" (an inherited listening descriptor by number) or "tcp".
base::Result<std::unique_ptr<netconn::SocketListener>> Listen(std::string_view network, std::string_view address);
// Replaces whatever is at the path, makes its folder, and listens.
base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnix(const std::string& path);
// The path, or its relative form when the path is too long for a socket address.
base::Result<std::string> ShortenUnixSocketPath(const std::string& path);

// Registers the one route on the server.
void Register(ipc::HTTPServer& server, std::string volumesRoot);

// The program: its flags are -socket, -testPort and -volumesRoot; serves until stopped.
int Main(const std::vector<std::string>& args);

}  // namespace norvak::osmason::workguest
