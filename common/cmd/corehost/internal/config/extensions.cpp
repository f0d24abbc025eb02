#include "common/cmd/corehost/internal/config/extensions.h"

#include "common/cmd/corehost/internal/extensions/manager/manager.h"

namespace norvak::corehost::config {

std::function<::norvak::services::InitResult(const base::Context&)> ExtensionsManagerTask() {
  return [](const base::Context& ctx) -> ::norvak::services::InitResult {
    auto start = ::norvak::services::ListenAndStart(ctx, extensions::manager::PipePath(),
                                                    extensions::manager::StartWithListener);
    if (!start.ok()) return {{}, start.error()};
    return {{}, {}, *start};
  };
}

}  // namespace norvak::corehost::config
