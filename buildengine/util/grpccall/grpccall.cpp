#include "buildengine/util/grpccall/grpccall.h"

#include <unordered_map>

#include "base/no_destructor.h"

namespace norvak::buildengine::util::grpccall {

namespace {

struct callers {
  std::mutex mu;
  std::unordered_map<const grpc::ClientContext*, base::Context> byCall;
};
callers& registry() {
  static base::NoDestructor<callers> r;
  return *r;
}

}  // namespace

base::Context CallerContext(const grpc::ClientContext* cc) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.byCall.find(cc);
  return it == r.byCall.end() ? base::Context::Background() : it->second;
}

callContext::callContext(const base::Context& ctx) : ctx_(ctx) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.byCall.insert_or_assign(&cc_, ctx);
  }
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

callContext::~callContext() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.byCall.erase(&cc_);
  }
  if (id_ != 0 && !base::detail::RemoveOnDone(ctx_, id_)) {
    std::lock_guard lock(cancel_->mu);  // a cancellation running now finishes first
  }
  std::lock_guard lock(cancel_->mu);
  cancel_->cc = nullptr;
}

}  // namespace norvak::buildengine::util::grpccall
