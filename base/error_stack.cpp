/*
 * Attaches a call stack to an error and reads it back.
 */
#include "base/error_stack.h"

namespace norvak::base {

// Staying out of line keeps this frame real, which skip + 1 counts.
__attribute__((noinline)) Error WithStack(Error err, int skip) {
  if (!err) return err;
  return Error(std::make_shared<StackedError>(std::move(err), CaptureStack(skip + 1)));
}

const CapturedStack* LocalStackOf(const Error& err) {
  auto* s = dynamic_cast<const StackedError*>(err.get());
  return s ? &s->Stack() : nullptr;
}

}  // namespace norvak::base
