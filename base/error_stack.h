// Errors that remember where they were made or first annotated: the wrapper that carries the
// local call stack, for the error conventions that print an error with its stacks.
#pragma once

#include "base/error.h"
#include "base/stack.h"

namespace norvak::base {

// The text and the cause are the wrapped error's; the stack is the capturing call's.
class StackedError : public ErrorImpl {
 public:
  StackedError(Error cause, CapturedStack stack) : cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Message() const override { return cause_.Message(); }
  Error Unwrap() const override { return cause_; }
  const CapturedStack& Stack() const { return stack_; }

 private:
  Error cause_;
  CapturedStack stack_;
};

// err with the caller's stack (skip more frames above it); an empty err stays empty.
Error WithStack(Error err, int skip = 0);
// The local stack that err itself carries (not its causes), or null.
const CapturedStack* LocalStackOf(const Error& err);

}  // namespace norvak::base
