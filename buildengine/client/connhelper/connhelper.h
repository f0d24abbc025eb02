// Engine nodes that cannot be dialled as network addresses: inside a container of the local
// engine, inside a Kubernetes pod, or on a host reached over SSH. Each address scheme names a
// helper that runs a command whose standard streams carry the connection: the engine's tool
// "mortise dial-stdio" inside the target, which relays them to the engine daemon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "platform/netconn/conn.h"

namespace norvak::buildengine::client::connhelper {

struct ConnectionHelper {
  std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context& ctx, const std::string& address)>
      ContextDialer;
};

// The helper of the address's scheme; none (and no error) for a scheme without one.
base::Result<std::optional<ConnectionHelper>> GetConnectionHelper(const std::string& daemonURL);

// The program and arguments a helper runs.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

namespace norvakcontainer {
struct Spec {
  std::string Context;
  std::string Container;
};
base::Result<Spec> SpecFromURL(const base::URL& u);
Command CommandOf(const Spec& spec);
base::Result<ConnectionHelper> Helper(const base::URL& u);
}  // namespace norvakcontainer

namespace kubepod {
struct Spec {
  std::string Context;
  std::string Namespace;
  std::string Pod;
  std::string Container;
};
base::Result<Spec> SpecFromURL(const base::URL& u);
Command CommandOf(const Spec& spec);
base::Result<ConnectionHelper> Helper(const base::URL& u);
}  // namespace kubepod

namespace ssh {
struct Spec {
  std::string User;
  std::string Host;
  std::string Port;
  std::string Socket;
};
base::Result<Spec> SpecFromURL(const base::URL& u);
Command CommandOf(const Spec& spec);
base::Result<ConnectionHelper> Helper(const base::URL& u);
}  // namespace ssh

}  // namespace norvak::buildengine::client::connhelper
