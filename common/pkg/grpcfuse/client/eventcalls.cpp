#include "common/pkg/grpcfuse/client/eventcalls.h"

#include <unistd.h>

namespace norvak::grpcfuse::client {

// The kernel names a request's caller by its thread's id in the mount's PID namespace, which
// is the VM's own.
EventCalls::Armed::Armed(EventCalls& calls, Kind kind, std::string path) : calls_(calls) {
  std::lock_guard l(calls_.mu_);
  calls_.armed_ = true;
  calls_.kind_ = kind;
  calls_.path_ = std::move(path);
  calls_.tid_ = static_cast<uint32_t>(::gettid());
  calls_.made_ = false;
}

EventCalls::Armed::~Armed() {
  std::lock_guard l(calls_.mu_);
  calls_.armed_ = false;
}

std::optional<EventCalls::Kind> EventCalls::Match(const fuse::Context* ctx, std::string_view path) {
  if (!ctx) return std::nullopt;
  std::lock_guard l(mu_);
  if (!armed_ || ctx->Caller.Pid != tid_ || path != path_) return std::nullopt;
  return kind_;
}

void EventCalls::Made() {
  std::lock_guard l(mu_);
  made_ = true;
}

bool EventCalls::IsMade() {
  std::lock_guard l(mu_);
  return made_;
}

}  // namespace norvak::grpcfuse::client
