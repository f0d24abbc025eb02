// The cross-distribution router: corehost's requests for users' own distributions (publish a
// bind, write a file, check the distribution) arrive on one socket and are relayed to the
// service socket of the named distribution.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"
#include "platform/conn.h"

namespace norvak::osmason::kindling {

inline constexpr const char* kCrossDistroSocket = "wsl-cross-distro.sock";

// The name as a file name: lower case, with "/" and "." replaced by "-".
std::string sanitize(std::string_view distro);

class CrossDistroRouter {
 public:
  using ClientFactory = std::function<std::shared_ptr<windows::crossdistro::Client>(const std::string& socket)>;
  struct Options {
    // Where the distributions' service sockets are.
    std::string ServicesDir = "/run/guest-services/distro-services";
    ClientFactory NewClient;  // default: the cross-distribution client of the socket
    std::function<base::Time()> Now = base::Now;
  };
  explicit CrossDistroRouter(Options options);

  // The service socket of a distribution ("%s.sock" of its sanitised name).
  std::string ServiceSocket(std::string_view sanitised) const;
  // The IPC server "router" of the component "cross-distro" with the three routes.
  std::unique_ptr<ipc::Server> StartCrossDistroServer();

 private:
  // The socket path, or the error of looking it up wrapped as the answer's text.
  base::Result<std::string> lookup(const std::string& sanitised);
  base::Error addMount(ipc::Session& s);
  base::Error check(ipc::Session& s);
  base::Error write(ipc::Session& s);

  Options o_;
  std::mutex mu_;
  std::map<std::string, base::Time> firstFailure_, lastWarning_;
};

// The router task: waits for the restored ports (or ctx's end, logged), then serves the
// listener. The error is the server's end, which ends the process.
base::Error runCrossDistroServer(const base::Context& ctx, netconn::SocketListener& listener,
                                 const base::Context& portsRestored, CrossDistroRouter& router);

}  // namespace norvak::osmason::kindling
