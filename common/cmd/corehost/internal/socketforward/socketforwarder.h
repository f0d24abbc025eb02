// The backend's one link to the VM's socket forwarder: the table of host services offered
// to the VM, the Hyper-V socket the VM connects to, and the forwarding session that the
// engine lifecycle starts, stops and restarts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/loop.h"
#include "base/result.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/socketforward/socketforward_settings.h"
#include "common/cmd/corehost/internal/socketforward/wsl.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/writer.h"
#include "common/pkg/services/services.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::socketforward {

using PortForward = ::norvak::socketforward::PortForward;
using ErrorChannel = base::Channel<base::Error>;

// The errors of this component: desktop errors of component "socketforwarder".
const errordef::Helper& errs();

// The Hyper-V service port on which the VM connects to the host.
inline constexpr uint32_t kVsockPort = 1999;

// The services the host offers to the VM for these settings.
::norvak::socketforward::HostSockets getHostSockets(const settings& s);

// What the forwarder needs of the WSL integration.
struct WSLDependencies {
  // The current name of the system's own WSL distribution (read at every start).
  std::function<std::string()> DistroName;
  // Runs netferry inside that distribution.
  std::shared_ptr<WSLExec> Exec;
};

class SocketForwarder {
 public:
  // gateway may be empty (no virtual network). Empty WSL dependencies get the real ones.
  SocketForwarder(std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway,
                  std::shared_ptr<component::Settings<settings>> view, WSLDependencies wsl = {});
  // Stops the session and joins every session task.
  ~SocketForwarder();
  SocketForwarder(const SocketForwarder&) = delete;
  SocketForwarder& operator=(const SocketForwarder&) = delete;

  // Registers the gateway listener "1999" and opens the Hyper-V socket of port 1999.
  base::Error Listen(const base::Context& ctx);
  // Blocks until ctx ends, then stops the session leaving its connections open.
  base::Error Run(const base::Context& ctx);
  // Run from the event loop: returns at once, and calls finish once the session has stopped.
  void Start(const base::Context& ctx, ::norvak::services::FinishFunc finish);
  // Stops with connections closed; starts again unless the engine runs in WSL 2.
  base::Error Reset();
  // Stops with connections closed and starts whatever the engine mode.
  base::Error ConnectToDistro();
  void LeakOpenConnections();
  void StopForwardingDials();
  // The error channel of the most recent session (empty before the first start): at most
  // one error, then closed.
  std::shared_ptr<ErrorChannel> Errors();
  base::Error DumpState(logger::Writer& w);
  // Always an error: nothing listens on loopback TCP.
  base::Result<int> GetLocalhostPort();
  base::Error Expose(const PortForward& pf);
  base::Error Unexpose(const PortForward& pf);
  base::Error Close();

 private:
  base::Error start();
  void stop(bool close_connections);
  base::Result<::norvak::socketforward::GlobalOpts> computeOptions();
  void runSession(base::Context ctx, std::shared_ptr<::norvak::socketforward::SocketForward> sf,
                  std::shared_ptr<ErrorChannel> errs);
  std::shared_ptr<::norvak::socketforward::SocketForward> session();

  std::shared_ptr<::norvak::socketforward::listener> gatewayListener_;
  std::shared_ptr<::norvak::socketforward::VirtualListeners> gatewayListeners_;
  std::shared_ptr<netconn::Listener> vsockListener_;
  base::ScopedCancel cancel_;
  std::shared_ptr<ErrorChannel> err_;
  std::atomic<bool> expectStop_{false};
  std::mutex m_;
  // Read without m_ by Expose, Unexpose and Errors, hence its own lock.
  std::mutex sf_m_;
  std::shared_ptr<::norvak::socketforward::SocketForward> sf_;
  // Whether the running start made a session (not when computing its options failed).
  bool hasSession_ = false;
  std::shared_ptr<component::Settings<settings>> settings_;
  WSLDependencies wsl_;
  // Session tasks; stopping it cancels every session's context.
  base::TaskGroup tasks_;
  // While started: the refusal of the gateway's dials, and the stop at the context's end.
  base::LoopRegistration refuse_, end_;
};

// The vital task "Socket Forward": Listen initialises it, Start runs it from the loop.
::norvak::services::Task SocketForwardTask(std::shared_ptr<SocketForwarder> sf);
// The developer-mode task "Reset socketforwarder": resets once when initialised.
::norvak::services::Task ResetTask(std::shared_ptr<SocketForwarder> sf);

}  // namespace norvak::corehost::socketforward
