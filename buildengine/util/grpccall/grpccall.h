// The gRPC side of one call made under a context: the call ends at the context's deadline and
// is cancelled when the context ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <grpcpp/client_context.h>

#include "base/context.h"

namespace norvak::buildengine::util::grpccall {

// The context a call is being made under, for the connection's interceptors, which see only
// the call's grpc::ClientContext; Background for a call not made through a callContext.
base::Context CallerContext(const grpc::ClientContext* cc);

class callContext {
 public:
  explicit callContext(const base::Context& ctx);
  ~callContext();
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

}  // namespace norvak::buildengine::util::grpccall
