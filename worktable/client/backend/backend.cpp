/*
 * Sets up the backend API client to send its HTTP requests through a pipe.
 */
#include "worktable/client/backend/backend.h"

#include "worktable/client/connection/connection.h"

namespace norvak::worktable::client::backend {

std::shared_ptr<norvakbackend::Configuration> GetConfiguration(const std::string& pipePath) {
  auto transport = connection::GetHTTPTransport(pipePath, kDefaultPipe);
  // Callers must check for null, which means that no transport could be had for the pipe.
  if (!transport) return nullptr;
  auto cfg = norvakbackend::NewConfiguration();
  cfg->Host = "localhost";
  cfg->Scheme = "http";
  cfg->HTTPClient = std::make_shared<httpclient::Client>();
  cfg->HTTPClient->Transport = *transport;
  return cfg;
}

}  // namespace norvak::worktable::client::backend
