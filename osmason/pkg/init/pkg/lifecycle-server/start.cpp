#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "base/process.h"
#include "base/task.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/errordef/encoding.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "osmason/pkg/init/pkg/telemetry/telemetry.h"
#include "osmason/pkg/init/pkg/lifecycle-server/server.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::lifecycle {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("lifecycle-server"));
  return *log;
}

constexpr int kFailureStatus = 44;

// A failure is reported to the backend (its own event) and ends the process with 44.
[[noreturn]] void Fail(const base::Error& err, const std::string& backend_socket) {
  Log().Errorf("lifecycle-server bootstrap failed: %v", err);
  backend::events::Event ev;
  ev.Norvak = "failed to start";
  ev.Source = "lifecycle-server";
  ev.Content = base::Sprintf("running lifecycle server: %v", err);
  ev.Error = errordef::MarshalErrorWithoutStacks(err);
  ev.Timestamp = base::UnixNano(base::Now());
  auto client = common::backendclient::New("lifecycle-server", backend_socket);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::ScopedCancel release(cancel);
  if (auto perr = client->PushEvent(ctx, ev)) {
    Log().Warnf("unable to send %s norvakd state to backend: %v: %v", "failed to start", ev.Content, perr);
  }
  ::_exit(kFailureStatus);
}

// A child ended by SIGINT, SIGKILL or SIGTERM was stopped, not crashed.
bool Crashed(const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled)) return false;
  if (auto* exit = base::As<base::ExitError>(err)) {
    if (exit->signal == SIGINT || exit->signal == SIGKILL || exit->signal == SIGTERM) return false;
  }
  return true;
}

}  // namespace

int Start() {
  Options opts;
  opts.requireServicesNamespace = !platform::kernel::Get().Local();
  std::string backend_socket = opts.hostServices + "/backend.sock";

  // SIGTERM and SIGINT end the main context; every thread made from here on has them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  base::Task signals("signals", [set, cancel = cancel] {
    int sig = 0;
    ::sigwait(&set, &sig);
    cancel(base::ErrCanceled);
  });

  {
    std::ofstream oom("/proc/self/oom_score_adj");
    oom << "-500";
    oom.flush();
    if (!oom) Log().Info("setting oom score adjustment for lifecycle-server: write failed");
  }
  auto tracing = telemetry::SetupFromTraceContext(ctx, "lifecycle-server", ::access("/run/desktop/mnt/host", F_OK) == 0);
  if (!tracing.shutdown) tracing = telemetry::SetupFromMetadataService(ctx, "lifecycle-server");
  auto server = Server::New(opts);
  if (!server) Fail(base::Wrap(server.error(), "creating lifecycle server"), backend_socket);
  auto run = (*server)->Start(tracing.ctx, cancel);
  if (!run) Fail(run.error(), backend_socket);
  base::Error err = (*run)(tracing.ctx);
  // A vital task's failure ends the main context with its cause: that is a failure too,
  // not the quiet end that a SIGTERM is.
  base::Error cause = ctx.Cause();
  if (cause && !base::Is(cause, base::ErrCanceled)) err = cause;
  if (Crashed(err)) Fail(err, backend_socket);
  if (tracing.shutdown) {
    auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    tracing.shutdown(sctx);
    scancel();
  }
  ::kill(::getpid(), SIGTERM);  // wakes the signal task, which owns no other way out
  signals.Join();
  return 0;
}

}  // namespace norvak::osmason::init::lifecycle
