// Panic: the one exception type, thrown only for what must not be handled as an error
// value (a broken invariant, a fatal failure). It is caught at task boundaries, where it
// is reported with the stack captured at the throw.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace norvak::base {

class Panic : public std::exception {
 public:
  // The stack is captured here, at the throw, unless given.
  explicit Panic(Error err);
  Panic(Error err, std::string stack);

  const Error& error() const { return err_; }
  // The panic value's text (Go prints it after "panic: ").
  std::string Message() const { return err_.Message(); }
  // The stack dump of the throwing task (see base/stack.h for the layout).
  const std::string& stack() const { return stack_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error err_;
  std::string stack_;
  std::string what_;
};

[[noreturn]] void ThrowPanic(Error err);
[[noreturn]] void ThrowPanic(std::string message);

// Converts the exception in flight to a Panic: a Panic as it is; any other exception
// becomes one with its text and the stack of the catch site. Call only inside a catch.
Panic CurrentExceptionAsPanic();

// Runs fn; returns the panic it raised (or the exception it threw, converted), if any.
std::optional<Panic> Recover(const std::function<void()>& fn);

}  // namespace norvak::base
