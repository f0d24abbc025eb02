// The registry front that serves the system's own images to the VM from the public registry:
// only the maker's namespace and a fixed set of its repositories, each request with an
// anonymous pull token of its own, through corehost's shared client so that the host's proxy
// settings apply.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::systemproxy {

class Server;

inline constexpr std::string_view kHubNamespace = "norvak";

struct registryRequest {
  std::string namespace_;
  std::string repo;
};
// The namespace and repository a registry API path names ("/v2/<ns>/<repo>/..."), or why it is
// not served.
base::Result<registryRequest> registryRequestFromPath(std::string_view path);

struct HubOptions {
  // The public registry's HTTPS endpoint and token service.
  std::string registry = "https://registry-1.hub.norvak.com";
  std::string tokenService = "https://auth.hub.norvak.com/token";
  std::string service = "registry.hub.norvak.com";
  // Null: the shared client.
  const httpclient::Client* client = nullptr;
  // Retries of connection failures, 429 and server errors other than 501, waiting from
  // `firstWait`, doubled each time, up to `maxWait`.
  int retries = 9;
  base::Duration firstWait = std::chrono::seconds(1);
  base::Duration maxWait = std::chrono::seconds(30);
};

// Serves `l` until ctx ends or accepting fails; the caller closes the listener.
base::Error ServeHubProxy(const base::Context& ctx, netconn::Listener& l, Server& server, HubOptions options = {});
// The same from the event loop, holding no thread while no request runs: finish is called once
// serving has stopped, and the listener is closed then.
void StartHubProxy(const base::Context& ctx, std::shared_ptr<netconn::Listener> l, Server& server,
                   std::function<void(base::Error)> finish, HubOptions options = {});

// The "token" of a token service's answer.
base::Result<std::string> parseTokenAnswer(std::string_view body);

}  // namespace norvak::corehost::systemproxy
