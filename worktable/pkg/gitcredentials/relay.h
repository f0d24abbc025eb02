// The host's end of the clone container's relays: the relay program runs as a command of the
// container (or, for tests, as a program of the host), its questions are answered here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "base/task.h"
#include "engineclient/client/client.h"
#include "platform/netconn/conn.h"
#include "worktable/pkg/gitcredentials/credentials.h"

namespace norvak::worktable::gitcredentials {

// The relay program as a command of the clone container started through the engine's API:
// no command-line process stands between worktable and the engine, and the program's input
// and output are the exec's attached streams.
struct ContainerRelay {
  engineclient::client::ClientPtr client;
  std::string containerID;
};

// A started relay program: its input and output as pipes. Ended with the object.
class relayProgram;

class CredentialRelay {
 public:
  // Starts the relay program (argv, on the host) and returns once it said it is ready; its
  // questions are then answered until the context ends or the relay stops.
  static base::Result<std::unique_ptr<CredentialRelay>> Start(const base::Context& ctx, std::vector<std::string> argv,
                                                              std::string cloneHost, AnswerFunc answer);
  // The same with the program run in the container.
  static base::Result<std::unique_ptr<CredentialRelay>> Start(const base::Context& ctx, const ContainerRelay& in,
                                                              std::string cloneHost, AnswerFunc answer);
  // Ends the relay program and its answering task.
  ~CredentialRelay();
  CredentialRelay(const CredentialRelay&) = delete;
  CredentialRelay& operator=(const CredentialRelay&) = delete;

 private:
  CredentialRelay() = default;
  static base::Result<std::unique_ptr<CredentialRelay>> serve(const base::Context& ctx,
                                                              std::unique_ptr<relayProgram> program,
                                                              std::string cloneHost, AnswerFunc answer);

  std::unique_ptr<relayProgram> program_;
  base::Task task_;
};

// The SSH relay: the relay program's standard streams carry one connection of the host's
// agent, so that clone commands in the container reach the host's keys at their agent socket.
class SSHRelay {
 public:
  // Connects to the host's agent first (its failure is returned before anything starts), then
  // starts the relay program (argv).
  static base::Result<std::unique_ptr<SSHRelay>> Start(const base::Context& ctx, std::vector<std::string> argv);
  // The same with the program run in the container.
  static base::Result<std::unique_ptr<SSHRelay>> Start(const base::Context& ctx, const ContainerRelay& in);
  // Ends the relay program and both copying tasks.
  ~SSHRelay();
  SSHRelay(const SSHRelay&) = delete;
  SSHRelay& operator=(const SSHRelay&) = delete;

 private:
  SSHRelay() = default;
  static base::Result<std::unique_ptr<SSHRelay>> start(const base::Context& ctx,
                                                       const std::function<base::Result<std::unique_ptr<relayProgram>>()>& program);

  std::unique_ptr<netconn::FdConn> agent_;
  std::unique_ptr<relayProgram> program_;
  base::Task toRelay_, toAgent_;
};

}  // namespace norvak::worktable::gitcredentials
