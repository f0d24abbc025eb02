#include "base/panic.h"

#include "base/no_destructor.h"
#include "base/stack.h"

namespace norvak::base {

Panic::Panic(Error err) : Panic(std::move(err), CurrentStackText(1)) {}

Panic::Panic(Error err, std::string stack)
    : err_(err ? std::move(err) : Error::New("panic with an empty error")),
      stack_(std::move(stack)),
      what_(err_.Message()) {}

void ThrowPanic(Error err) { throw Panic(std::move(err), CurrentStackText(1)); }

void ThrowPanic(std::string message) { throw Panic(Error::New(std::move(message)), CurrentStackText(1)); }

Panic CurrentExceptionAsPanic() {
  try {
    throw;
  } catch (const Panic& p) {
    return p;
  } catch (const std::exception& e) {
    return Panic(Error::New(e.what()), CurrentStackText(1));
  } catch (...) {
    return Panic(Error::New("unknown exception"), CurrentStackText(1));
  }
}

std::optional<Panic> Recover(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return CurrentExceptionAsPanic();
  }
  return std::nullopt;
}

}  // namespace norvak::base

namespace norvak::base::detail {

Error EmptyResultError() {
  static const NoDestructor<Error> err(Error::New("internal error: result built from an empty error"));
  return *err;
}

void ThrowValueOfFailedResult(const Error& err) { ThrowPanic(err.Wrap("value of a failed result")); }

}  // namespace norvak::base::detail
