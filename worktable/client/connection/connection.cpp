#include "worktable/client/connection/connection.h"

#include "platform/pipe.h"

namespace norvak::worktable::client::connection {

base::Result<std::shared_ptr<httpclient::Transport>> GetHTTPTransport(std::string pipePath,
                                                                      std::string defaultPipePath) {
  auto t = std::make_shared<httpclient::Transport>();
  t->DisableCompression = true;
  t->Proxy = nullptr;
  const std::string pipe = pipePath.empty() ? std::move(defaultPipePath) : std::move(pipePath);
  t->DialContext = [pipe](const base::Context& ctx, const std::string&,
                          const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto conn = platform::DialPipe(ctx, pipe);
    if (!conn) return conn.error();
    return std::unique_ptr<netconn::Conn>(std::move(*conn));
  };
  return t;
}

}  // namespace norvak::worktable::client::connection
