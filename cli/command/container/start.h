// Starting containers that exist already; with attachment, one container in the foreground: its
// standard streams joined to the command's over the attach connection, the process's signals
// forwarded, and its exit code made the command's status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/command/cli.h"
#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"

namespace norvak::cli::command::container {

struct StartOptions {
  bool Attach = false;
  bool OpenStdin = false;
  std::string DetachKeys;  // empty: the configuration file's
  std::string Checkpoint;
  std::string CheckpointDir;
  std::vector<std::string> Containers;
};

// The status the command-line runner exits with when the container exits non-zero is carried
// by a plug-in status error (no text).
base::Error RunStart(const base::Context& ctx, Cli& cli, const StartOptions& opts);

// Forwards every signal of the queue to the container until the queue closes or ctx ends.
void ForwardAllSignals(const base::Context& ctx, engineclient::client::Client& client, const std::string& containerID,
                       base::Channel<int>& signals);

// Sizes the container's (or exec's) terminal like the output terminal and keeps it in step.
base::Error MonitorTtySize(const base::Context& ctx, Cli& cli, const std::string& id, bool isExec);

// One exit code, or closed without one when ctx ends first.
std::shared_ptr<base::Channel<int>> waitExitOrRemoved(const base::Context& ctx,
                                                      std::shared_ptr<engineclient::client::Client> client,
                                                      const std::string& containerID, bool waitRemove);

base::Error resizeTtyTo(const base::Context& ctx, engineclient::client::Client& client, const std::string& id,
                        uint32_t height, uint32_t width, bool isExec);

// The bytes of Ctrl-P Ctrl-Q.
inline constexpr std::string_view kDefaultEscapeKeys = "\x10\x11";

// Moves data over one attach connection.
class hijackedIOStreamer {
 public:
  hijackedIOStreamer(Streams& streams, bool input, bool output, bool error,
                     std::shared_ptr<engineclient::client::HijackedResponse> resp, bool tty, std::string detachKeys)
      : streams_(streams), input_(input), output_(output), error_(error), resp_(std::move(resp)), tty_(tty),
        detachKeys_(std::move(detachKeys)) {}
  // Until the output ends, the input ends (and then the output), the user detaches or ctx ends.
  base::Error stream(const base::Context& ctx);

 private:
  base::Result<std::function<void()>> setupInput();

  Streams& streams_;
  bool input_, output_, error_;
  std::shared_ptr<engineclient::client::HijackedResponse> resp_;
  bool tty_;
  std::string detachKeys_;
  std::string escapeKeys_;
};

}  // namespace norvak::cli::command::container
