// The gRPC side of one call made under a context: the call ends at the context's deadline and
// is cancelled when the context ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <grpcpp/client_context.h>

#include "base/context.h"

namespace norvak::buildengine::client {

class callContext {
 public:
  explicit callContext(const base::Context& ctx) : ctx_(ctx) {
    if (auto d = ctx.Deadline()) cc_.set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d));
    if (ctx.IsDone()) {
      // A deadline long gone: gRPC fails the call before sending it (a deadline of now, which it
      // rounds, could let a quick call through).
      cc_.set_deadline(std::chrono::system_clock::time_point() + std::chrono::seconds(1));
      return;
    }
    // A callback of the context's own rather than a registration on the event loop: most calls
    // run under a context that never ends, which costs nothing this way.
    cancel_->cc = &cc_;
    id_ = base::detail::OnDone(ctx, [st = cancel_] {
      std::lock_guard lock(st->mu);
      if (st->cc) st->cc->TryCancel();
    });
  }
  ~callContext() {
    if (id_ != 0 && !base::detail::RemoveOnDone(ctx_, id_)) {
      std::lock_guard lock(cancel_->mu);  // a cancellation running now finishes first
    }
    std::lock_guard lock(cancel_->mu);
    cancel_->cc = nullptr;
  }
  callContext(const callContext&) = delete;
  callContext& operator=(const callContext&) = delete;
  grpc::ClientContext* get() { return &cc_; }

 private:
  struct cancelState {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  base::Context ctx_;
  grpc::ClientContext cc_;
  std::shared_ptr<cancelState> cancel_ = std::make_shared<cancelState>();
  uint64_t id_ = 0;
};

}  // namespace norvak::buildengine::client
