#include "sync/pkg/state/coalescer.h"

#include <algorithm>

namespace norvak::sync::state {

Coalescer::Coalescer(base::Duration period) : period_(std::max(period, base::Duration::zero())) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  run_ = base::Task("coalescer", [this] { Run(); });
}

void Coalescer::Strobe() { (void)strobes_.Send(Signal{}, ctx_); }

void Coalescer::Terminate() {
  if (cancel_) cancel_();
  run_.Join();
}

void Coalescer::Run() {
  bool armed = false;
  auto deadline = std::chrono::steady_clock::now();
  while (!ctx_.IsDone()) {
    if (armed) {
      auto wait = deadline - std::chrono::steady_clock::now();
      auto [tctx, tcancel] = base::WithTimeout(ctx_, std::max(std::chrono::duration_cast<base::Duration>(wait), base::Duration::zero()));
      auto got = strobes_.Recv(tctx);
      tcancel();
      if (got) {
        deadline = std::chrono::steady_clock::now() + period_;
      } else if (!ctx_.IsDone()) {
        armed = false;
        (void)signals_.TrySend(Signal{});
      }
      continue;
    }
    if (!strobes_.Recv(ctx_)) return;
    armed = true;
    deadline = std::chrono::steady_clock::now() + period_;
  }
}

}  // namespace norvak::sync::state
