// The pause routes: the user's pause and resume of every process of the VM, the resource
// saver's pause, and the pause state followed from the VM's process-control service and shown
// on two streams.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/state/state.h"
#include "common/pkg/backend/pause/pause.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/ipc/request_later.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::handlers::pause {

using backend::pause::Status;

// Dials the VM's process-control service through the socket forwarder; refused at once while
// no session with the VM serves dials.
ipc::DialFunc ForwardedDial();
// The same as a registration: while there is no VM, no thread waits for it.
ipc::DialLaterFunc ForwardedDialLater();
// The same over the stream that dialVM opens to the service: the client gets a local socket
// bridged to it.
using VMDial = std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&)>;
ipc::DialFunc BridgedDial(VMDial dialVM);

class Handler : public ipc::Handler, public ipc::StreamHandler {
 public:
  // procd: the client of the process-control service, its ping-and-retry switched off.
  Handler(const base::Context& backendCtx, std::shared_ptr<state::Handler> stateGroup,
          std::unique_ptr<ipc::Client> procd);
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;
  void RegisterStreams(ipc::Server& server) override;

  base::Error PauseEngine(const base::Context& ctx);
  base::Error UnpauseEngine(const base::Context& ctx);
  Status GetPauseStatus(const base::Context& ctx);
  // The resource saver's pause, its resume (also for shutdown) and its stopping of the VM.
  base::Error DoIdlePause(const base::Context& ctx);
  base::Error Unpause(const base::Context& ctx);
  void SetIdleShutdown(bool stopped);

 private:
  base::Error doPause(const base::Context& ctx, ipc::Client& client);
  base::Error doUnpause(const base::Context& ctx, ipc::Client& client);
  void wakeStreamTask();
  base::ChannelWatch::Next follow(const std::shared_ptr<base::Channel<ipc::ipcstream::Event>>& serviceEvents);
  void onServiceEvent(const ipc::ipcstream::Event& event);
  void onPublishAgain();
  void publish(const backend::state::BackendState& s);

  // Ends with the backend's context, or when the group goes.
  base::Context shutdownCtx;
  base::CancelFunc stop;
  std::shared_ptr<state::Handler> stateGroup;
  std::unique_ptr<ipc::Client> procd;
  std::unique_ptr<ipc::Client> procdIgnoringClose;
  std::shared_ptr<ipc::Events> events;
  base::Channel<bool> publishStateAgain{1};
  base::Channel<ipc::ipcstream::Event>* pushCh = nullptr;
  std::mutex m;
  bool idlePause = false;
  bool idleShutdown = false;
  base::ChannelWatch streamTask;
};

// dialLater, when given, is how the service's event stream dials.
std::shared_ptr<Handler> NewHandler(const base::Context& backendCtx, std::shared_ptr<state::Handler> stateGroup,
                                    ipc::DialFunc dial, ipc::DialLaterFunc dialLater = nullptr);

}  // namespace norvak::corehost::handlers::pause
