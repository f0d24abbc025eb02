// Byte proxies from host pipes to the services inside the VM: every connection accepted on the
// pipe is joined to a new connection to the service, dialled through the socket forwarder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/netconn/conn.h"
#include "common/pkg/services/services.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::corehost::services::vmservice {

// The descriptor of one proxied service.
struct VMService {
  std::string Host;  // host pipe path; empty: the task only waits
  std::string Vm;    // guest socket path, or a forwarder endpoint name
  bool TrafficIsUserActivity = false;
};

// Reaches a service in the VM; the socket forwarder's process-wide dial in production.
using DialFunc =
    std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&, const std::string& vm)>;
DialFunc ForwarderDial();
// The forwarder's dial as a registration: done runs once, on a worker of the event loop, with the
// connection or why there is none; while the VM is not there, no thread waits for it.
using DialDone = std::function<void(base::Result<std::unique_ptr<netconn::Conn>>)>;
using DialLaterFunc = std::function<::norvak::socketforward::PendingDial(const base::Context&, const std::string& vm,
                                                                         DialDone done)>;
DialLaterFunc ForwarderDialLater();
// How long a connection waits for the VM's end of socket forwarding to be there.
inline constexpr base::Duration kConnectedWithin = std::chrono::seconds(10);

struct Options {
  DialLaterFunc dialLater = ForwarderDialLater();
  // When set, used instead of dialLater, on the connection's worker.
  DialFunc dial;
  // Told of traffic on services whose traffic is user activity.
  std::vector<std::shared_ptr<::norvak::socketforward::OnUserActivity>> activity;
};

// The task's initialiser: listens on Host and answers the run function that serves it.
::norvak::services::InitResult InitProxy(const base::Context& ctx, const VMService& svc, Options opts = {});

// One row of the task table.
struct Row {
  std::string task;
  VMService svc;
};
// Every guest-service proxy of the task table, vital "VM control init" first; pipe names through hostPipe.
std::vector<Row> ProxyTable(const std::function<std::string(std::string_view)>& hostPipe);

}  // namespace norvak::corehost::services::vmservice
