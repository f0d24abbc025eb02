// The backend client of the VM's programs: the host's backend is a Unix socket the socket
// forwarder makes in the VM, never a named pipe.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/client.h"
#include "platform/conn.h"

namespace norvak::osmason::common::backendclient {

// A backend client named component on the backend's socket in the VM (or at socket).
std::unique_ptr<backend::Client> New(const std::string& component, const std::string& socket = "");

// Dials the host's service at path, a socket the VM's socket forwarder makes only once its
// session with the host is up: a socket not made or not listening yet is waited for, its
// folder watched, for as long as ctx allows. Failing at once instead, the IPC client would ask
// again only a second later, and the VM's first questions to the host come before that session.
base::Result<std::unique_ptr<netconn::FdConn>> DialPublished(const base::Context& ctx, const std::string& path);

// New whose connections are DialPublished's: for the questions the VM's start waits for.
std::unique_ptr<backend::Client> NewAwaitingPublish(const std::string& component, const std::string& socket = "");

}  // namespace norvak::osmason::common::backendclient
