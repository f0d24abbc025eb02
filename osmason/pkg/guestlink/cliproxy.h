// The command-line socket of a user's distribution: every request is forwarded unchanged, its
// body streamed, to corehost's backend through the shared folder's backend socket, carrying
// this program's identity headers, so that the distribution's tools reach the backend API.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/netconn/conn.h"
#include "common/pkg/proxy/http.h"

namespace norvak::osmason::guestlink {

// The request URI as a URL: "http://ipc" in front of an empty one or one that begins with "/".
// The metadata's headers are added after the caller's; a request without a User-Agent gets
// the IPC clients' one.
base::Result<httpclient::RequestPtr> newForwardRequest(const base::Context& ctx, const proxy::Request& in,
                                                       const httpclient::Header& metadata);

class Proxy {
 public:
  // name and component name the proxy; serverPath is the socket the requests go to, serverName
  // the name of the server behind it.
  Proxy(std::string name, std::string component, std::unique_ptr<netconn::Listener> listener, std::string serverPath,
        std::string serverName);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  void LogFilter(std::vector<std::string> paths) { logFilter_ = {paths.begin(), paths.end()}; }
  void LogSkipPayload(std::vector<std::string> paths) { logSkipPayload_ = {paths.begin(), paths.end()}; }

  // Serves until serving fails or Close; the failure.
  base::Error Start(const base::Context& ctx);
  void Close();

  // The identity headers of one forwarded call of the caller's session.
  httpclient::Header metadata(const std::string& callerSession) const;

 private:
  void handle(proxy::ResponseWriter& w, proxy::Request& r);
  base::Result<httpclient::ResponsePtr> forwardRequest(proxy::Request& r, base::CancelFunc* release);

  const std::string id_;
  const std::string name_;
  const std::string component_;
  const std::string clientName_;
  const std::string serverPath_;
  const std::string serverName_;
  std::unordered_set<std::string> logFilter_, logSkipPayload_;
  std::unique_ptr<netconn::Listener> listener_;
  std::unique_ptr<proxy::Server> web_;
};

std::unique_ptr<Proxy> NewProxy(std::string name, std::string component, std::unique_ptr<netconn::Listener> listener,
                                std::string serverPath, std::string serverName);

}  // namespace norvak::osmason::guestlink
