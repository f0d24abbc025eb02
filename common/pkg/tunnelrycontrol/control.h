// The host's default way of publishing a port: a host listener whose connections travel to
// the VM over the data connection, and, while the WSL 2 engine is on, the same port
// published in the WSL 2 machine through its port service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"
#include "common/pkg/tunnelrycontrol/forwarder/forwarder.h"
#include "common/pkg/tunnelrycontrol/multiplex/multiplex.h"

namespace norvak::tunnelrycontrol {

using Record = backend::ports::PortForward;

class WSLSettingsFetcher {
 public:
  virtual ~WSLSettingsFetcher() = default;
  virtual bool IsWSLEnabled() = 0;
};

class Client : public tunnelry::Client {
 public:
  virtual base::Error Connect(const base::Context& ctx, const std::string& path) = 0;
  virtual void ListenOnListener(const base::Context& ctx, netconn::Listener& l, const std::string& name) = 0;
  // Serves one data connection accepted elsewhere (an accept on the event loop) until it ends.
  virtual void ServeDataConn(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn) = 0;
};

// Annotations of the proxy's port approver start with this: such ports are checked on the
// host only.
inline constexpr std::string_view kApproverNamespace = "norvak-proxy-port-approver";

// What the control asks of the machine; each has a default for the real host.
struct Environment {
  // The port service of the WSL 2 machine.
  std::shared_ptr<tunnelry::Client> bootstrap;
  // The addresses of the host's interfaces, as text.
  std::function<base::Result<std::vector<std::string>>()> hostAddresses;
  // What WSL reports as its networking mode.
  std::function<base::Result<std::string>(const base::Context& ctx)> networkingMode;
};

std::shared_ptr<Client> MakeControl(std::shared_ptr<WSLSettingsFetcher> wsl);
std::shared_ptr<Client> NewControl(std::shared_ptr<WSLSettingsFetcher> wsl, Environment env);

// The host variant of the agent's forward factory.
base::Result<std::shared_ptr<forwarder::Forward>> NewForward(const forwarder::Dialer& dialer, Record f);

// Every address of every interface of the host.
base::Result<std::vector<std::string>> InterfaceAddresses();

}  // namespace norvak::tunnelrycontrol
