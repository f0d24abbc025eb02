// Containers on solved results and the processes in them. Every process of every container
// of one gateway client shares one ExecProcess stream: messageForwarder opens it on first use,
// reads it in one task and hands each message to its process's queue, and serialises what
// the processes send. A process whose reader does not take its messages holds up the others.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/sync.h"
#include "buildengine/frontend/gateway/bridge.h"
#include "buildengine/frontend/gateway/client.h"
#include "buildengine/util/apicaps/apicaps.h"

namespace norvak::buildengine::frontend::gateway {

// One process's incoming messages, handed over one at a time.
class procMessageForwarder {
 public:
  procMessageForwarder();
  // Waits until the process takes m, ctx ends or the process is deregistered.
  void Send(const base::Context& ctx, fepb::ExecMessage m);
  // The next message; (none, false) once deregistered, (none, true) when ctx ended.
  std::pair<std::optional<fepb::ExecMessage>, bool> Recv(const base::Context& ctx);
  void Close();

 private:
  base::Context done_;
  base::CancelFunc closeDone_;
  base::Once closeOnce_;
  base::Channel<fepb::ExecMessage> msgs_;
};

class messageForwarder {
 public:
  messageForwarder(const base::Context& ctx, std::shared_ptr<BridgeClient> client);
  ~messageForwarder();

  // Opens the stream once; a failure to open is kept and returned by every later call.
  base::Error Start();
  base::Error Send(const fepb::ExecMessage& m);
  // Ends the stream and the receive task; its failure, if any.
  base::Error Release();
  std::shared_ptr<procMessageForwarder> Register(const std::string& pid);
  void Deregister(const std::string& pid);

 private:
  base::Error recvLoop();

  std::shared_ptr<BridgeClient> client_;
  base::Context ctx_;
  base::CancelCauseFunc cancel_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<procMessageForwarder>> pids_;
  std::unique_ptr<ExecStream> stream_;
  std::once_flag startOnce_;
  base::Error startErr_;
  std::thread recv_;
  base::Error recvErr_;
  bool released_ = false;
};

std::shared_ptr<messageForwarder> newMessageForwarder(const base::Context& ctx, std::shared_ptr<BridgeClient> client);

std::unique_ptr<Container> newContainer(std::shared_ptr<BridgeClient> client, const util::apicaps::CapSet* caps,
                                        std::string id, std::shared_ptr<messageForwarder> execMsgs);

// One line for the debug log.
std::string debugMessage(const fepb::ExecMessage* m);

}  // namespace norvak::buildengine::frontend::gateway
