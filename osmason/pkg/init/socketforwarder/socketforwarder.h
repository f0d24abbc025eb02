// The VM end of the host link as an init task: obtains the stream (descriptors handed over
// by the host's relay, or a URL from the kernel command line), runs the forwarding session
// and starts it again when its multiplexer stops, and offers three in-process services on
// the link: a state dump, a throughput source and the control of exposed Unix sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "platform/netconn/conn.h"
#include "common/pkg/services/services.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::osmason::init::socketforwarder {

inline constexpr const char* kHandOverSocket = "socketforwarder-receive-fds.sock";
inline constexpr const char* kDebugService = "debug-socketforwarder";
inline constexpr const char* kPerfService = "perf-socketforwarder";
inline constexpr const char* kControlService = "control-socketforwarder";
// What the throughput source writes after its response head.
inline constexpr uint64_t kFillerSize = 1ULL << 30;
// The pause before a new stream once the multiplexer stopped.
inline constexpr base::Duration kRestartDelay = std::chrono::seconds(5);

// Wraps a Unix listener: each connection hands over two descriptors with the message
// "socketforward" (read first, write second); Accept returns a stream over them.
std::unique_ptr<netconn::Listener> NewReceiveFDsListener(std::unique_ptr<netconn::Listener> unix);

// The last "tunnelry.connect=" URL of the kernel command line; none when there is none.
base::Result<std::optional<base::URL>> parseSocketforward(std::string_view cmdline);

using SocketForward = ::norvak::socketforward::SocketForward;

// One pass: the session and its dial queue together, the first failure of the two.
base::Error runMultiplexingLoopOnce(const base::Context& ctx, SocketForward& sf);
// Passes until one ends with anything but the multiplexer's not-running error.
base::Error startMultiplexingLoop(const base::Context& ctx, SocketForward& sf,
                                  base::Duration delay = kRestartDelay);

// The link's services accept from the event loop until ctx ends (or accepting fails) and return
// at once; finish gets the failure (none at ctx's end) once nothing of the service runs, and
// the listener is closed by then. What they are given lives until then.
using Finish = std::function<void(base::Error)>;
void startDebugService(const base::Context& ctx, SocketForward& sf, netconn::Listener& l, Finish finish);
// Each connection gets the response head and `size` zero bytes.
void startPerformanceService(const base::Context& ctx, netconn::Listener& l, uint64_t size, Finish finish);
// `private_socket`: where the control server listens for the connections bridged to it
// from the link; only root may reach it.
void startControlService(const base::Context& ctx, SocketForward& sf, netconn::Listener& l,
                         const std::string& private_socket, Finish finish);

struct Config {
  bool isWSL2 = false;
  std::string guestServices = "/run/guest-services";
  std::string hostServices = "/run/host-services";
  std::string cmdlinePath = "/proc/cmdline";
};

// The initialiser of "Socket forwarder". Outside WSL 2 a command line without a URL is an
// error.
services::InitResult startSocketForward(const base::Context& ctx, const Config& cfg);

}  // namespace norvak::osmason::init::socketforwarder
