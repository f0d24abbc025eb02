// The cluster library's errors: each carries the call stack where it was made and keeps its
// cause; several problems become one aggregate; tasks run at once with their errors collected.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/stack.h"

namespace norvak::kubeclusters::pkg::errors {

using base::Error;

// An error that knows where it was made.
class StackTracer {
 public:
  virtual ~StackTracer() = default;
  virtual const base::CapturedStack& StackTrace() const = 0;
};

Error New(std::string message);
// The error itself with the stack of the caller (same message); empty stays empty.
Error WithStack(const Error& err);
// "message: cause", with a stack; empty stays empty.
Error Wrap(const Error& err, std::string_view message);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return WithStack(base::Errorf(format, args...));
}
template <typename... Args>
Error Wrapf(const Error& err, std::string_view format, const Args&... args) {
  if (!err) return {};
  return errors::Wrap(err, base::Sprintf(format, args...));
}

// The innermost cause that is not itself a wrapper of this library or an error with a cause.
Error Cause(const Error& err);
// The stack of the outermost error of the chain that carries one, or nullptr.
const base::CapturedStack* StackTrace(const Error& err);

// Several errors reported together. Its members are reachable as the error's members, so
// base::Is and base::As find any of them.
class Aggregate : public base::ErrorImpl {
 public:
  explicit Aggregate(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<Error> UnwrapMulti() const override { return errs_; }
  bool Is(const Error& target) const override;
  const std::vector<Error>& Errors() const { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Absent entries dropped, bare aggregates flattened; none left: empty; one: that one; else the
// aggregate, with a stack.
Error NewAggregate(std::vector<Error> errs);
// The list of an aggregate error, or the error alone.
std::vector<Error> Errors(const Error& err);

using Task = std::function<Error()>;
// Every task on its own thread; the first failure is returned as soon as it arrives, the
// others finish on their own.
Error UntilErrorConcurrent(std::vector<Task> tasks);
// Every task on its own thread, all waited for; the first failure to arrive. For tasks that
// borrow the caller's objects, which must not be left running after the caller returns.
Error FirstErrorConcurrent(std::vector<Task> tasks);
// Every task on its own thread, all waited for; failures in arrival order, aggregated.
Error AggregateConcurrent(std::vector<Task> tasks);

}  // namespace norvak::kubeclusters::pkg::errors
