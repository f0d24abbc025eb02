/*
 * Builds the engine client and runs commands in containers through it. The exec methods form a
 * chain: ContainerExec passes an empty working directory to ContainerExecWorkdir, which turns a
 * non-zero status into an error, and ContainerExecStatus does the work. That one creates the exec,
 * attaches to it, copies its output into the caller's logger until the stream ends, and only then
 * asks for the exit code.
 */
#include "worktable/pkg/norvak/norvak.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/hijack.h"
#include "engineclient/stdcopy/stdcopy.h"

namespace norvak::worktable::norvak {

namespace {

// Built at the first call, and only once even when threads race to make it.
logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("norvak");
  return l;
}

}  // namespace

// The result points into the chunk, so it is valid only as long as the chunk's bytes are. A chunk
// of nothing but NULs gives an empty view.
std::string_view TrimNUL(std::string_view chunk) {
  size_t start = chunk.find_first_not_of('\0');
  if (start == std::string_view::npos) return {};
  return chunk.substr(start, chunk.find_last_not_of('\0') - start + 1);
}

base::Result<engineclient::client::ClientPtr> NewNorvakClient() {
  const char* env = std::getenv("NORVAK_HOST");
  // A variable set to an empty string counts as unset.
  std::string host = env && *env ? env : kDefaultHost;
  return engineclient::client::NewClientWithOpts({engineclient::client::WithOlderRevision(),
                                                  engineclient::client::WithDefaultVersion(std::string(kAPIVersion)),
                                                  engineclient::client::FromEnv(), engineclient::client::WithHost(host),
                                                  engineclient::client::WithAPIVersionNegotiation()});
}

base::Error EngineClient::ContainerExec(const base::Context& ctx, const std::string& container,
                                        const std::vector<std::string>& cmd, const std::vector<std::string>& env,
                                        const std::string& user, progress::Logger& logger) {
  return ContainerExecWorkdir(ctx, container, cmd, env, user, logger, "");
}

base::Error EngineClient::ContainerExecWorkdir(const base::Context& ctx, const std::string& container,
                                               const std::vector<std::string>& cmd, const std::vector<std::string>& env,
                                               const std::string& user, progress::Logger& logger,
                                               const std::string& workdir) {
  auto status = ContainerExecStatus(ctx, container, cmd, env, user, logger, workdir);
  if (!status) return status.error();
  if (*status != 0) return base::Error::New(base::Sprintf("exit code %d", *status));
  log().Infof("exec exited with code %d", *status);
  return {};
}

base::Result<int64_t> EngineClient::ContainerExecStatus(const base::Context& ctx, const std::string& container,
                                                        const std::vector<std::string>& cmd,
                                                        const std::vector<std::string>& env, const std::string& user,
                                                        progress::Logger& logger, const std::string& workdir) {
  engineclient::api::types::container::ExecOptions opts;
  opts.User = user;
  opts.AttachStdout = opts.AttachStderr = true;
  opts.Env = env;
  opts.WorkingDir = workdir;
  opts.Cmd = cmd;
  auto exec = client_->ContainerExecCreate(ctx, container, opts);
  if (!exec) return exec.error();
  // Creating the exec only yields its ID; attaching is what starts the command, so its output is
  // caught from the beginning.
  auto attached = client_->ContainerExecAttach(ctx, exec->ID, {});
  if (!attached) return attached.error();
  auto conn = attached->Conn;
  // The context's end closes the attachment, which ends the copy of a command still running.
  auto cut = base::AfterFunc(ctx, [conn] { conn->Close().IgnoreError(); });  // the copy reports it
  // Answers with the full chunk size even when NULs were trimmed or nothing was logged, since a
  // smaller count would look like a short write. For "\0\0ab" the logger gets two bytes and the
  // copy is told four.
  auto toLog = [&logger](std::string_view data) -> base::Result<size_t> {
    if (std::string_view kept = TrimNUL(data); !kept.empty()) {
      auto n = logger.Write(kept);
      if (!n) return n.error();
    }
    return data.size();
  };
  // No terminal is requested, so both streams arrive framed on one connection. StdCopy unpacks the
  // frames, and the shared sink keeps them in arrival order.
  auto copied = engineclient::stdcopy::StdCopy(toLog, toLog, [&](char* buf, size_t n) {
    return attached->Reader.Read(buf, n);
  });
  attached->Close();
  // A cut may show up as a copy error or as a plain end of output; the context check catches the
  // second, which would otherwise pass for a finished command.
  if (copied.err) return copied.err;
  if (ctx.IsDone()) return ctx.Err();
  // The output ends when the command does, a moment before the engine records its exit code:
  // a state still running would read as success.
  // It is asked again soon, then less often: most exits are recorded within a few
  // milliseconds, and each command of a clone waits for its own.
  auto state = client_->ContainerExecInspect(ctx, exec->ID);
  auto pause = std::chrono::milliseconds(1);
  // Only the pauses count towards the five seconds, not the time the inspects take. They run 1, 2,
  // 4, 8, 16, then 20 milliseconds each; a failed inspect or the context's end stops the loop
  // early.
  for (auto waited = pause - pause; waited < std::chrono::seconds(5) && state && state->Running && !ctx.IsDone();
       waited += pause, pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    std::this_thread::sleep_for(pause);
    state = client_->ContainerExecInspect(ctx, exec->ID);
  }
  if (!state) return state.error();
  if (state->Running) return base::Error::New("the command's exit was never recorded");
  return static_cast<int64_t>(state->ExitCode);
}

}  // namespace norvak::worktable::norvak
