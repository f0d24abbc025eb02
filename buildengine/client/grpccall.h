// The gRPC side of one call made under a context: the call ends at the context's deadline and
// is cancelled when the context ends.
#pragma once

#include <grpcpp/client_context.h>

#include "base/context.h"

namespace norvak::buildengine::client {

class callContext {
 public:
  explicit callContext(const base::Context& ctx) {
    if (auto d = ctx.Deadline()) cc_.set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d));
    cancel_ = base::AfterFuncScoped(ctx, [this] { cc_.TryCancel(); });
  }
  callContext(const callContext&) = delete;
  callContext& operator=(const callContext&) = delete;
  grpc::ClientContext* get() { return &cc_; }

 private:
  grpc::ClientContext cc_;
  // Declared after cc_, so that it is stopped before cc_ goes.
  base::AfterFuncRegistration cancel_;
};

}  // namespace norvak::buildengine::client
