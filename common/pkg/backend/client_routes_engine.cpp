// The backend client's routes for engine, state, pause, idle and statistics.
// One file per route group, so that each compiles only the codecs of its own records.

#include "base/task.h"
#include "common/pkg/backend/client.h"

namespace norvak::backend {

// ---- engine, state, pause, idle and statistics ----

base::Error Client::CleanupEngine(const base::Context& ctx, const engine::Cleanup& cleanup) {
  return Call(ctx, Verb::POST, "/engine/cleanup", cleanup);
}
base::Error Client::RestartEngine(const base::Context& ctx, const engine::RestartInfo& info) {
  return Call(ctx, Verb::POST, "/engine/restart", info);
}
base::Error Client::SwitchEngine(const base::Context& ctx, const engine::Switch& target) {
  return Call(ctx, Verb::POST, "/engine/switch", target);
}
base::Result<state::BackendState> Client::GetBackendState(const base::Context& ctx) {
  // Fetch needs the record type spelled out, because it appears only in the result and cannot be
  // deduced from the arguments.
  return Fetch<state::BackendState>(ctx, Verb::GET, "/backend/state");
}
base::Result<pause::Status> Client::GetPauseStatus(const base::Context& ctx) {
  return Fetch<pause::Status>(ctx, Verb::GET, "/pause/status");
}
base::Error Client::ApiCallStart(const base::Context& ctx, const idle::ApiCall& call) {
  return Call(ctx, Verb::POST, "/idle/api-call-start", call);
}
base::Error Client::ApiCallStop(const base::Context& ctx, const idle::ApiCall& call) {
  return Call(ctx, Verb::POST, "/idle/api-call-stop", call);
}
base::Result<idle::Status> Client::GetIdle(const base::Context& ctx) {
  return Fetch<idle::Status>(ctx, Verb::GET, "/idle");
}
base::Result<idle::Metrics> Client::GetIdleMetrics(const base::Context& ctx) {
  return Fetch<idle::Metrics>(ctx, Verb::GET, "/idle/metrics");
}
base::Error Client::OnTimedActivity(const base::Context& ctx, const idle::TimedActivity& activity) {
  return Call(ctx, Verb::POST, "/idle/timed-activity", activity);
}

// Returns at once with two channels that a background task fills from the raw event stream of
// /stats. Both have to be read: while an error waits to be taken, the task reads no further
// payload. Ending ctx stops the task and closes both channels.
Client::VMStats Client::GetVMStats(const base::Context& ctx) {
  // Capacity 0 means that a send completes only when the caller receives, so no snapshots pile up
  // here behind a slow reader.
  VMStats out{std::make_shared<base::Channel<stats::StatsSnapshot>>(0),
              std::make_shared<base::Channel<base::Error>>(0)};
  auto raw = client_->SubscribeRawSSE(ctx, "/stats", kDefaultTimeout);
  // The task outlives this call, so it captures copies; the shared pointers in out keep the
  // channels alive even if the caller drops its own.
  base::ProcessTasks().Go("stats", [out, raw, ctx](const base::Context& process) {
    // Every send waits for the caller, but never past the caller's context or the process's.
    auto [live, stop] = base::WithCancel(ctx);
    // live derives from ctx alone, so the end of the process has to be linked to it by hand.
    auto unlink = base::AfterFunc(process, stop);
    for (bool running = true; running;) {
      std::optional<std::string> payload;
      std::optional<base::Error> failure;
      bool data_closed = false;
      // Waits for an error, a payload or the end of live, whichever comes first; a negative result
      // leaves the loop.
      int fired = base::Select(
          live, {base::SelectCase::Recv<base::Error>(*raw.errors, [&](std::optional<base::Error> e) { failure = e; }),
                 base::SelectCase::Recv<std::string>(*raw.data, [&](std::optional<std::string> d) {
                   // An empty optional means that the data channel is closed.
                   if (d) {
                     payload = std::move(d);
                   } else {
                     data_closed = true;
                   }
                 })});
      if (fired < 0 || data_closed) break;
      if (failure) {
        running = !out.errors->Send(*failure, live);
      } else if (payload) {
        stats::StatsSnapshot snapshot;
        if (auto err = base::json::Unmarshal(*payload, snapshot)) {
          // A payload that does not decode is reported and the loop goes on; only a failed send,
          // which live's end causes, stops it.
          running = !out.errors->Send(err, live);
        } else {
          running = !out.snapshots->Send(std::move(snapshot), live);
        }
      }
    }
    // The link to the process is removed first, so that it does not outlast the task.
    unlink();
    stop();
    // The loop above is the sole sender and has ended, so no send can follow these closes; a
    // waiting caller then receives nullopt.
    out.errors->Close();
    out.snapshots->Close();
  });
  return out;
}

}  // namespace norvak::backend
