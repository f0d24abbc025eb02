// The diagnostics program's connections: the engine through the current-engine pipe, and
// the client for outbound requests (the bundle upload).
#pragma once

#include "common/pkg/httpclient/httpclient.h"

namespace norvak::diagkit::gather {

// Every request reaches the engine pipe, whatever address it names; dialling gives up
// after one second.
std::shared_ptr<httpclient::Transport> NewTransport();

// Whether corehost's HTTP proxy answers on its pipe (a connection opens within 10 s).
bool IsRunning();

// Outbound requests go through corehost's HTTP proxy when it runs, so that its proxy
// settings, credentials and policies apply; otherwise directly.
httpclient::Client HTTPClient();

}  // namespace norvak::diagkit::gather
