#include "common/cmd/corehost/internal/handlers/ports/ports.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"

namespace norvak::corehost::handlers::ports {
namespace {

// Only the refusal itself is a bad request: one wrapped by another step is that step's failure.
base::Error classify(base::Error err, const std::function<base::Error(base::Error)>& badRequest) {
  if (err && dynamic_cast<const tunnelry::ExposeError*>(err.get())) return badRequest(err);
  return err;
}

}  // namespace

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  auto expose = WithBody<Record>([this](ipc::Session& s, const Record& f) {
    return HandleExpose(s.RequestContext(), [&s](base::Error e) { return s.BadRequest(e); }, f);
  });
  auto exposeVolatile = WithBody<Record>([this](ipc::Session& s, const Record& f) {
    return HandleExposeVolatile(s.RequestContext(), [&s](base::Error e) { return s.BadRequest(e); }, f);
  });
  auto unexpose =
      WithBody<Record>([this](ipc::Session& s, const Record& f) { return HandleUnexpose(s.RequestContext(), f); });
  return {
      {Method::GET, "/forwards/list",
       [this](ipc::Session& s) { return Answer(s, HandleListExposed(s.RequestContext())); },
       {AllowAny}},
      {Method::PUT, "/forwards/expose", expose, {AllowAny}},
      {Method::PUT, "/forwards/expose-volatile", exposeVolatile, {AllowAny}},
      {Method::DELETE, "/forwards/unexpose", unexpose, {AllowAny}},
      {Method::DELETE, "/forwards/flush-volatile",
       [this](ipc::Session& s) { return s.Error(HandleFlushVolatile(s.RequestContext())); }, {AllowAny}},
      {Method::PUT, "/forwards/expose/pipe", expose, {AllowAny}},
      {Method::PUT, "/forwards/expose/port", expose, {AllowAny}},
      {Method::DELETE, "/forwards/unexpose/pipe", unexpose, {AllowAny}},
      {Method::DELETE, "/forwards/unexpose/port", unexpose, {AllowAny}},
  };
}

base::Error Handler::HandleExpose(const base::Context& ctx, const std::function<base::Error(base::Error)>& badRequest,
                                  const Record& forward) {
  return classify(manager->Expose(ctx, forward), badRequest);
}

base::Error Handler::HandleExposeVolatile(const base::Context& ctx,
                                          const std::function<base::Error(base::Error)>& badRequest,
                                          const Record& forward) {
  return classify(manager->ExposeVolatile(ctx, forward), badRequest);
}

base::Error Handler::HandleUnexpose(const base::Context& ctx, const Record& forward) {
  return manager->Unexpose(ctx, forward);
}

base::Error Handler::HandleFlushVolatile(const base::Context& ctx) { return manager->FlushVolatile(ctx); }

base::Result<std::vector<Record>> Handler::HandleListExposed(const base::Context& ctx) {
  return manager->ListExposed(ctx);
}

}  // namespace norvak::corehost::handlers::ports
