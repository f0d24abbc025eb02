// The VM's outbound TCP connections that the virtual network hands to the host: the proxy's
// own address goes to the proxy server, transparently intercepted plain HTTP too, and every
// other connection is an ordinary dial.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::systemproxy {

// The VM network's addresses that DialTCP compares with (from the settings).
struct vmAddresses {
  std::string httpIP;
  std::string hostIP;
  std::string inferenceIP;
};
vmAddresses currentVMAddresses(const Settings& s);

class vmDialer {
 public:
  vmDialer(std::shared_ptr<proxyManager> m, Server& s) : m_(std::move(m)), s_(s) {}

  // Whether DialTCP does more than a plain dial for this destination.
  bool intercepts(const std::string& ip, int port);
  base::Result<std::unique_ptr<netconn::Conn>> DialTCP(const base::Context& ctx, const std::string& ip, int port);

 private:
  // A transparent port whose route can only be direct (no proxy for it, no PAC script) is
  // dialled as a plain one: routing would give the same connection with a copy more.
  enum class kind { plain, proxy, transparentHTTP, transparentHTTPS, transparentTCP, refused };
  kind classify(const std::string& ip, int port);

  std::shared_ptr<proxyManager> m_;
  Server& s_;
};

}  // namespace norvak::corehost::systemproxy
