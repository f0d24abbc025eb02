#include "common/cmd/corehost/internal/config/extensions.h"

#include "common/cmd/corehost/internal/extensions/manager/manager.h"

namespace norvak::corehost::config {

std::function<::norvak::services::InitResult(const base::Context&)> ExtensionsManagerTask() {
  return [](const base::Context& ctx) -> ::norvak::services::InitResult {
    auto run = ::norvak::services::ListenAndRun(ctx, extensions::manager::PipePath(),
                                                extensions::manager::RunWithListener);
    if (!run.ok()) return {{}, run.error()};
    return {*run, {}};
  };
}

}  // namespace norvak::corehost::config
