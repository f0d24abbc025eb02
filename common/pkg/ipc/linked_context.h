// A context that ends with either of two parents, for the long-lived tasks of the client's
// streams: they end with their caller's context and with the process task group.
#pragma once

#include <utility>

#include "base/context.h"

namespace norvak::ipc {

// The returned function cancels the context and unlinks it from `b`; call it once done.
inline std::pair<base::Context, base::CancelFunc> LinkContexts(const base::Context& a, const base::Context& b) {
  auto [ctx, cancel] = base::WithCancel(a);
  auto unlink = base::AfterFunc(b, cancel);
  return {ctx, [cancel, unlink] {
            unlink();
            cancel();
          }};
}

}  // namespace norvak::ipc
