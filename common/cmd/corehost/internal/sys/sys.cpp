#include "common/cmd/corehost/internal/sys/sys.h"

#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::sys {

void RunApplication() {}
void StopApplication() {}

base::Result<bool> CheckWslUpdateRequired(const base::Context& ctx, features::Query& features,
                                          const NewWslUpdater& newUpdater) {
  auto [spanCtx, span] = telemetry::NamedSpan(ctx, "wsl_check_update_required");
  struct ending {
    telemetry::Span& span;
    ~ending() { span.End(); }
  } end{span};
  logger::Component("sys").Info("Checking if a WSL update is required");
  const bool useMinimumVersion = features.IsEnabled(spanCtx, "MinimumWSLVersion");
  return newUpdater()->UpdateRequired(spanCtx, useMinimumVersion);
}

}  // namespace norvak::corehost::sys
