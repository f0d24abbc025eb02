// The backend client of the VM's programs: the host's backend is a Unix socket the socket
// forwarder makes in the VM, never a named pipe.
#pragma once

#include <memory>
#include <string>

#include "common/pkg/backend/client.h"

namespace norvak::osmason::common::backendclient {

// A backend client named component on the backend's socket in the VM (or at socket).
std::unique_ptr<backend::Client> New(const std::string& component, const std::string& socket = "");

}  // namespace norvak::osmason::common::backendclient
