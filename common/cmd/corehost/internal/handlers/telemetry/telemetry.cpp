/*
 * Serves GET /telemetry to any caller, answering in JSON with the switch fixed at construction and
 * the user ID, which is asked of paths at each request and not kept here.
 */
#include "common/cmd/corehost/internal/handlers/telemetry/telemetry.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::telemetry {

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/telemetry",
           [this](ipc::Session& s) { return s.JsonResponse(GetTelemetryConfig(s.RequestContext())); },
           {AllowAny}}};
}

backend::telemetry::TelemetryConfig Handler::GetTelemetryConfig(const base::Context&) {
  return {useTelemetry_, paths::UserID()};
}

}  // namespace norvak::corehost::handlers::telemetry
