// corehost's shared HTTP client: every request it makes is handed over an in-memory pair
// to the proxy server, so the proxy settings apply to corehost's own traffic as to the VM's.
#pragma once

#include <memory>

#include "base/context.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::systemproxy {

class Server;

// A child of ctx whose requests through the shared client are restricted.
base::Context RestrictedContext(const base::Context& ctx);
bool IsRestricted(const base::Context& ctx);

// The shared client (the first call resets the proxy server's counters).
const ::norvak::httpclient::Client& Client();
// The shared transport, a separate instance from the client's.
std::shared_ptr<::norvak::httpclient::Transport> Transport();
// Makes the shared client's transport the process's default, until the process's tasks end.
// The loopback proxy is served by its own task of the backend.
void StartProcessProxy();

// A new transport bound to the server.
std::shared_ptr<::norvak::httpclient::Transport> transport(Server& s);

}  // namespace norvak::corehost::systemproxy
