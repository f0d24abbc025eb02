// One call on a daemon's connection, for the clients of both daemons.
#pragma once

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/cloud/clients.h"

namespace norvak::corehost::cloud {

// One unary call on the connection's channel; an Unavailable answer drops the channel so that
// the next call dials again.
template <typename Stub, typename Req, typename Rep, typename Method>
inline base::Result<Rep> unary(Connection& conn, const base::Context& ctx, const Req& req, Method method) {
  auto channel = conn.Channel(ctx);
  if (!channel.ok()) return channel.error();
  auto stub = Stub(*channel);
  auto cc = conn.CallContext(ctx);
  Rep rep;
  auto stop = base::AfterFunc(ctx, [cc] { cc->TryCancel(); });
  grpc::Status st = (stub.*method)(cc.get(), req, &rep);
  stop();
  if (st.error_code() == grpc::StatusCode::UNAVAILABLE) conn.Forget(*channel);
  if (!st.ok()) return StatusError(st);
  return rep;
}

}  // namespace norvak::corehost::cloud
