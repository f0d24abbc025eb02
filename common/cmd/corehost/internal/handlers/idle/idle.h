// The resource saver's routes: every part of the system reports what keeps the VM busy, and
// the user interface reads why it is or is not idle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/backend/idle/idle.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::idle {

using backend::idle::ApiCall;
using backend::idle::Metrics;
using backend::idle::Status;

// What the routes ask of the idle monitor.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // Keeps the VM busy for `duration`; a second activity of the same name replaces the first.
  virtual base::Error OnTimedActivity(base::Duration duration, const std::string& name) = 0;
  virtual base::Error ApiCallStart(const ApiCall& call) = 0;
  // Counts one call of the key down; an unknown key is ignored.
  virtual base::Error DelAPIInFlight(const ApiCall& call) = 0;
  virtual base::Result<Status> GetStatus() = 0;
  virtual base::Result<Metrics> GetMetrics() = 0;
};

// How long POST /idle/make-busy keeps the VM busy.
inline constexpr base::Duration kMakeBusyDuration = std::chrono::seconds(30);

class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<Monitor> idleMonitor) : idleMonitor(std::move(idleMonitor)) {}

  std::vector<ipc::Route> Routes() override;

  // The duration registered, in nanoseconds.
  base::Result<int64_t> MakeBusy(const base::Context& ctx);
  base::Result<Status> GetIdle(const base::Context& ctx);
  base::Result<Metrics> GetIdleMetrics(const base::Context& ctx);
  base::Error OnTimedActivity(const base::Context& ctx, base::Duration duration, const std::string& name);
  base::Error ApiCallStart(const base::Context& ctx, const ApiCall& call);
  base::Error ApiCallStop(const base::Context& ctx, const ApiCall& call);

 private:
  std::shared_ptr<Monitor> idleMonitor;
};

}  // namespace norvak::corehost::handlers::idle
