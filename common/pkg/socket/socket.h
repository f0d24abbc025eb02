// Dialling the local endpoints of the host: Unix sockets ("unix://PATH") and named pipes.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::socket {

// "unix://PATH" (longer than 6 characters) connects to the Unix socket PATH; any other
// address is a named pipe. Both honour the context; the connect error is returned unchanged.
base::Result<std::unique_ptr<platform::Conn>> DialUnixContext(const base::Context& ctx, std::string_view address);

}  // namespace norvak::socket
