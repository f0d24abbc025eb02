// A context that ends with either of two parents, for the long-lived tasks of the client's
// streams: they end with their caller's context and with the process task group.
#pragma once

#include <cstdint>
#include <utility>

#include "base/context.h"

namespace norvak::ipc {

// The returned function cancels the context and unlinks it from `b`; call it once done.
inline std::pair<base::Context, base::CancelFunc> LinkContexts(const base::Context& a, const base::Context& b) {
  auto [ctx, cancel] = base::WithCancel(a);
  // Cancelling is short and does not block, so it may run on `b`'s cancelling thread; a
  // task of its own would be started while the process group stops at exit.
  uint64_t id = base::detail::OnDone(b, cancel);
  return {ctx, [cancel, b, id] {
            if (id != 0) base::detail::RemoveOnDone(b, id);
            cancel();
          }};
}

}  // namespace norvak::ipc
