/*
 * Starts existing containers. RunStart either starts a list of them without attaching, or takes
 * one, attaches to it, begins to wait for its exit, starts it, and turns its exit code into the
 * command's error. The attach and the wait come before the start, so that neither early output nor
 * a quick exit is missed. Signal forwarding, stream copying and the exit wait run as separate
 * tasks around that path and report over channels. The exit wait uses ContainerWait from API 1.30
 * on and the event stream below that.
 */
#include "cli/command/container/start.h"

#include <thread>

#include "base/atoi.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "cli/plugins/plugin/root.h"
#include "cli/term/escape.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/events.h"
#include "engineclient/signal/signal.h"

namespace norvak::cli::command::container {
namespace types = engineclient::api::types;
using engineclient::client::Client;
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("container");
  return l;
}

// Also the value the legacy wait starts from, so an event stream that ends without giving a code
// reports 125.
constexpr int kWaitFailed = 125;

// Queue room for signals that arrive faster than they are sent.
constexpr size_t kSignalQueue = 128;

// The code has to go in before the close, because a queue that closes without one tells the
// receiver that ctx ended first.
void sendStatus(const std::shared_ptr<base::Channel<int>>& ch, int code) {
  ch->TrySend(code);
  ch->Close();
}

// The code one wait delivers; 125 when waiting failed; none when ctx ended first.
std::optional<int> awaitExit(const base::Context& ctx, const Client::WaitQueues& queues) {
  std::optional<types::container::WaitResponse> result;
  std::optional<base::Error> err;
  const int fired = base::Select(
      ctx, {base::SelectCase::Recv<types::container::WaitResponse>(*queues.results, [&](auto r) { result = r; }),
            base::SelectCase::Recv<base::Error>(*queues.errors, [&](auto e) { err = e; })});
  if (fired < 0) return std::nullopt;
  if (result) {
    // An answer can carry an error message; it is then logged, and the status code beside it is
    // not used.
    if (result->Error && !result->Error->Message.empty()) {
      log().Errorf("Error waiting for container: %v", result->Error->Message);
      return kWaitFailed;
    }
    return static_cast<int>(result->StatusCode);
  }
  // An error that only reflects the end of ctx is no failed wait. It falls through to the empty
  // result, and the status queue then closes without a code.
  if (err && *err && !(ctx.IsDone() && base::Is(*err, ctx.Err()))) {
    log().Errorf("error waiting for container: %v", *err);
    return kWaitFailed;
  }
  return std::nullopt;
}

// Works the code out from the event stream. A die event supplies it and ends the loop, unless
// waitRemove is set, when the loop runs on to destroy; a detach event gives 0 and ends it. With
// waitRemove, a die with exitCode "3" followed by destroy reports 3, while a destroy alone reports
// 125.
std::shared_ptr<base::Channel<int>> legacyWaitExitOrRemoved(const base::Context& ctx, std::shared_ptr<Client> client,
                                                            const std::string& containerID, bool waitRemove) {
  auto status = std::make_shared<base::Channel<int>>(1);
  base::ProcessTasks().Go("legacy-wait", [ctx, client, containerID, waitRemove, status](const base::Context&) {
    // The event stream has a context of its own, so that it can be stopped when the loop is over
    // or a removal fails without cancelling the caller's ctx.
    auto [eventCtx, cancel] = base::WithCancel(ctx);
    types::events::ListOptions options;
    options.Filters.Add("type", "container");
    options.Filters.Add("container", containerID);
    auto queues = engineclient::client::Events(*client, eventCtx, options);
    int exitCode = kWaitFailed;
    std::atomic<bool> removeFailed{false};
    base::Task remover;
    bool finished = false;
    while (!finished) {
      std::optional<types::events::Message> msg;
      std::optional<base::Error> streamErr;
      const int fired = base::Select(base::Context::Background(),
                                     {base::SelectCase::Recv<types::events::Message>(
                                          *queues.messages, [&](auto m) { msg = std::move(m); }),
                                      base::SelectCase::Recv<base::Error>(*queues.errors,
                                                                          [&](auto e) { streamErr = std::move(e); })});
      // Case 1 is the error queue, and an empty msg means the message queue has closed. Either way
      // no more events are taken, and exitCode keeps what the earlier ones gave it.
      if (fired == 1 || !msg) {
        if (!eventCtx.IsDone() || removeFailed) {
          if (streamErr && *streamErr && !eventCtx.IsDone()) {
            log().Errorf("error getting events from daemon: %v", *streamErr);
          }
        }
        break;
      }
      const std::string& st = msg->Status;
      if (st == "die") {
        if (auto it = msg->Actor.Attributes.find("exitCode"); it != msg->Actor.Attributes.end()) {
          auto code = base::Atoi<int>(it->second);
          // The attribute is text: "7" becomes 7, while "x" is logged and leaves exitCode as it
          // was.
          if (!code.ok()) {
            log().Errorf("failed to convert exitcode '%q' to int: %v", it->second, code.error());
          } else {
            exitCode = *code;
          }
        }
        if (!waitRemove) {
          // Below API 1.25 the removal is requested from here. From 1.25 on the engine removes the
          // container itself, and the loop just waits for the destroy event.
          finished = true;
        } else if (engineclient::api::types::versions::LessThan(client->ClientVersion(), "1.25")) {
          // The removal runs beside the loop, which goes on reading and so can see the destroy
          // event it leads to. The lambda borrows locals of this task, hence the Join before they
          // go out of scope; removeFailed is atomic because both sides use it.
          remover = base::Task("legacy-remove", [&, cancel = cancel] {
            types::container::RemoveOptions ro;
            ro.RemoveVolumes = true;
            if (base::Error err = client->ContainerRemove(ctx, containerID, ro)) {
              removeFailed = true;
              log().Errorf("error removing container: %v", err);
              cancel();
            }
          });
        }
      } else if (st == "detach") {
        exitCode = 0;
        finished = true;
      } else if (st == "destroy") {
        finished = true;
      }
    }
    remover.Join();
    sendStatus(status, exitCode);
    cancel();
  });
  return status;
}

// A failure does not stop the rest. For a, b and c with b failing, a and c are started and
// printed, the error of b goes to the error stream, and the returned error names b.
base::Error startContainersWithoutAttachments(const base::Context& ctx, Cli& cli,
                                              const std::vector<std::string>& containers) {
  std::vector<std::string> failed;
  for (const std::string& c : containers) {
    if (base::Error err = cli.Client()->ContainerStart(ctx, c, {})) {
      cli.Err().Write(err.Message() + "\n").IgnoreError();  // the stream has gone
      failed.push_back(c);
      continue;
    }
    cli.Out().Write(c + "\n").IgnoreError();  // the stream has gone
  }
  if (!failed.empty()) return base::Errorf("Error: failed to start containers: %s", base::Join(failed, ", "));
  return {};
}

base::Error resizeTty(const base::Context& ctx, Cli& cli, const std::string& id, bool isExec) {
  auto [h, w] = cli.Out().GetTtySize();
  return resizeTtyTo(ctx, *cli.Client(), id, h, w, isExec);
}

// Tries once in line and, if that fails, hands over to a task that tries ten more times after
// pauses of 10, 20 and so on up to 100 ms, 550 ms in all. The warning appears only when the tenth
// has failed too. The task borrows cli, which must outlive it.
void initTtySize(const base::Context& ctx, Cli& cli, const std::string& id, bool isExec) {
  if (!resizeTty(ctx, cli, id, isExec)) return;
  base::ProcessTasks().Go("tty-resize-retry", [ctx, &cli, id, isExec](const base::Context& process) {
    for (int attempt = 1; attempt <= 10; ++attempt) {
      if (process.WaitFor(std::chrono::milliseconds(attempt * 10))) return;
      if (!resizeTty(ctx, cli, id, isExec)) return;
    }
    cli.Err().Write("failed to resize tty, using default size\n").IgnoreError();  // the stream has gone
  });
}

}  // namespace

base::Error resizeTtyTo(const base::Context& ctx, Client& client, const std::string& id, uint32_t height,
                        uint32_t width, bool isExec) {
  // The request is skipped only when both sides are 0, and this counts as success, so initTtySize
  // starts no retries. A size of 0 by 80 is still sent.
  if (height == 0 && width == 0) return {};
  types::container::ResizeOptions options{height, width};
  base::Error err = isExec ? client.ContainerExecResize(ctx, id, options) : client.ContainerResize(ctx, id, options);
  if (err) log().Debugf("Error resize: %s\r", err);
  return err;
}

// Returns at once; a task then compares the output terminal's size every 250 ms and sends a resize
// when the height or the width has changed. It runs until the process context ends, not ctx, and
// borrows cli for that long.
base::Error MonitorTtySize(const base::Context& ctx, Cli& cli, const std::string& id, bool isExec) {
  initTtySize(ctx, cli, id, isExec);
  base::ProcessTasks().Go("tty-size", [ctx, &cli, id, isExec](const base::Context& process) {
    auto [h, w] = cli.Out().GetTtySize();
    while (!process.WaitFor(std::chrono::milliseconds(250))) {
      auto [nh, nw] = cli.Out().GetTtySize();
      if (nh != h || nw != w) {
        resizeTty(ctx, cli, id, isExec).IgnoreError();  // logged; the next change tries again
        h = nh;
        w = nw;
      }
    }
  });
  return {};
}

void ForwardAllSignals(const base::Context& ctx, Client& client, const std::string& containerID,
                       base::Channel<int>& signals) {
  for (;;) {
    // An empty result, from a closed queue or an ended ctx, is the only way out of the loop. A
    // failed kill request is logged and the next signal is still tried.
    auto sig = signals.Recv(ctx);
    if (!sig) return;
    // The child-exit and broken-pipe signals, which Windows lacks, both carry this value there.
    if (*sig == 255) continue;
    auto name = engineclient::signal::NameOf(*sig);
    if (!name) continue;
    if (base::Error err = client.ContainerKill(ctx, containerID, *name)) log().Debugf("Error sending signal: %s", err);
  }
}

// Call it before the container is started: it asks for the next exit, and a container that ends at
// once could be gone before a later wait was in place.
std::shared_ptr<base::Channel<int>> waitExitOrRemoved(const base::Context& ctx, std::shared_ptr<Client> client,
                                                      const std::string& containerID, bool waitRemove) {
  if (containerID.empty()) {
    base::ThrowPanic(base::Error::New("Internal Error: waitExitOrRemoved needs a containerID as parameter"));
  }
  if (engineclient::api::types::versions::LessThan(client->ClientVersion(), "1.30")) {
    return legacyWaitExitOrRemoved(ctx, std::move(client), containerID, waitRemove);
  }
  // The exit code comes from the next exit; an auto-removed container is waited for until it is
  // gone as well. Engines that answer the removal's wait with 0 whatever the code was then still
  // give the right status.
  auto exited = client->ContainerWait(ctx, containerID, "next-exit");
  std::optional<Client::WaitQueues> removed;
  // This wait too is requested before the start, since an auto-removed container may have vanished
  // by the time its exit code is known.
  if (waitRemove) removed = client->ContainerWait(ctx, containerID, "removed");
  auto status = std::make_shared<base::Channel<int>>(1);
  base::ProcessTasks().Go("wait-exit", [ctx, client, exited, removed, status](const base::Context&) {
    std::optional<int> code = awaitExit(ctx, exited);
    if (code && removed) {
      // Only the end of the second wait matters, not its code: 3 from the exit and 0 from the
      // removal give 3. If ctx ends between the two, the code is dropped and the queue closes
      // empty.
      if (std::optional<int> gone = awaitExit(ctx, *removed); !gone) code.reset();
    }
    if (code) {
      sendStatus(status, *code);
    } else {
      status->Close();
    }
  });
  return status;
}

base::Error RunStart(const base::Context& parent, Cli& cli, const StartOptions& opts) {
  auto [ctx, cancelFn] = base::WithCancel(parent);
  base::ScopedCancel cancel(cancelFn);
  if (!opts.Attach && !opts.OpenStdin) {
    if (opts.Checkpoint.empty()) return startContainersWithoutAttachments(ctx, cli, opts.Containers);
    if (opts.Containers.size() > 1) return base::Error::New("you cannot restore multiple containers at once");
    // Containers must hold a name here and on the attaching path below, as front() on an empty
    // vector is undefined.
    return cli.Client()->ContainerStart(ctx, opts.Containers.front(), {opts.Checkpoint, opts.CheckpointDir});
  }
  if (opts.Containers.size() > 1) return base::Error::New("you cannot start and attach multiple containers at once");
  std::shared_ptr<Client> client = cli.Client();
  auto inspected = client->ContainerInspect(ctx, opts.Containers.front());
  if (!inspected.ok()) return inspected.error();
  const std::string id = inspected->ContainerJSONBase ? inspected->ContainerJSONBase->ID : opts.Containers.front();
  const bool tty = inspected->Config && inspected->Config->Tty;
  // The parts of the inspection are tested one after the other, so a missing one counts as no
  // auto-removal.
  const bool autoRemove =
      inspected->ContainerJSONBase && inspected->ContainerJSONBase->HostConfig && inspected->ContainerJSONBase->HostConfig->AutoRemove;

  // Signals go to the container until RunStart returns; a terminal sends its own.
  std::shared_ptr<base::Channel<int>> sigc;
  base::Task forwarder;
  if (!tty) {
    sigc = std::make_shared<base::Channel<int>>(kSignalQueue);
    engineclient::signal::CatchAll(sigc);
    forwarder = base::Task("forward-signals", [client, id, sigc] {
      // The forwarder is not tied to ctx but ends with the queue, so signals still reach the
      // container after ctx has been cancelled.
      ForwardAllSignals(base::Context::Background(), *client, id, *sigc);
    });
  }
  struct stopSignals {
    std::shared_ptr<base::Channel<int>>& q;
    ~stopSignals() {
      if (q) engineclient::signal::StopCatch(q);
    }
  };

  const std::string detachKeys = !opts.DetachKeys.empty() ? opts.DetachKeys : cli.ConfigFile().DetachKeys;
  // Input is joined only if it was asked for and the container was created with its standard input
  // open.
  const bool withStdin = opts.OpenStdin && inspected->Config && inspected->Config->OpenStdin;
  types::container::AttachOptions attach;
  attach.Stream = true;
  attach.Stdin = withStdin;
  attach.Stdout = attach.Stderr = true;
  attach.DetachKeys = detachKeys;
  auto attached = client->ContainerAttach(ctx, id, attach);
  if (!attached.ok()) {
    // The cleanup object further down does not exist yet, so this guard stops the signals before
    // the forwarder is destroyed.
    stopSignals stop{sigc};
    return attached.error();
  }
  auto resp = std::make_shared<engineclient::client::HijackedResponse>(std::move(*attached));

  auto streamer = std::make_shared<hijackedIOStreamer>(cli, withStdin, true, true, resp, tty, detachKeys);
  auto streamErr = std::make_shared<base::Channel<base::Error>>(1);
  // Copying starts before the container does, so its first output already has a reader.
  base::Task streamTask("attach-stream", [streamer, ctx, streamErr] { streamErr->TrySend(streamer->stream(ctx)); });

  // Runs last to first on every return: close the connection, stop the signals, cancel.
  struct cleanup {
    std::shared_ptr<engineclient::client::HijackedResponse> resp;
    std::shared_ptr<base::Channel<int>> sigc;
    base::CancelFunc cancel;
    // Being declared after streamTask and forwarder, this object is destroyed before them: the
    // connection is closed, the signals stopped and ctx cancelled by the time those tasks are
    // destroyed.
    ~cleanup() {
      resp->Close();
      if (sigc) engineclient::signal::StopCatch(sigc);
      cancel();
    }
  } atExit{resp, sigc, cancelFn};
  sigc = nullptr;  // the cleanup stops them now

  auto status = waitExitOrRemoved(ctx, client, id, autoRemove);
  if (base::Error err = client->ContainerStart(ctx, id, {opts.Checkpoint, opts.CheckpointDir})) {
    // A container that did not start gives no exit to wait for, so cancelling is what releases the
    // stream and the wait. The stream's report, and with auto-removal the status queue, are
    // awaited before the error goes back.
    cancelFn();
    streamErr->Recv();
    if (autoRemove) status->Recv();
    return err;
  }
  if (tty && cli.Out().IsTerminal()) {
    if (base::Error err = MonitorTtySize(ctx, cli, id, false)) {
      cli.Err().Write("Error monitoring TTY size: " + err.Message() + "\n").IgnoreError();  // the stream has gone
    }
  }
  // The stream's end comes first, so the output has been copied before the exit code is asked for.
  // Detaching arrives as EscapeError and counts as success, with the container left running; any
  // other stream error takes precedence over the exit code.
  auto result = streamErr->Recv();
  if (result && *result) {
    if (base::Is(*result, term::EscapeError())) return {};
    return *result;
  }
  // A code of 3 becomes a status error carrying 3 and no text. A code of 0 and a queue closed
  // without a code both end in success.
  if (auto code = status->Recv(); code && *code != 0) {
    return plugins::plugin::NewStatusError(base::Error(), "", *code);
  }
  return {};
}

}  // namespace norvak::cli::command::container
