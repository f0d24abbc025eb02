// Result<T>: a value or an Error.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/panic.h"

namespace norvak::base {

namespace detail {
// The internal error a Result built from an empty Error holds.
Error EmptyResultError();
// Panics: the value of a failed Result was read.
[[noreturn]] void ThrowValueOfFailedResult(const Error& err);
}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // An empty error would make a result that is neither a value nor a failure.
  Result(Error err) : err_(err ? std::move(err) : detail::EmptyResultError()) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }
  // Drops this result on purpose; the call site says why when that is not obvious.
  void IgnoreError() const {}

  T& value() & {
    CheckOk();
    return *value_;
  }
  const T& value() const& {
    CheckOk();
    return *value_;
  }
  T&& value() && {
    CheckOk();
    return std::move(*value_);
  }
  // The value, or the given fallback when this holds an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void CheckOk() const {
    if (!ok()) detail::ThrowValueOfFailedResult(err_);
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace norvak::base

// Returns the error of an expression of type Error from the enclosing function.
#define NORVAK_RETURN_IF_ERROR(expr)          \
  do {                                        \
    ::norvak::base::Error norvak_err_ = (expr); \
    if (norvak_err_) return norvak_err_;      \
  } while (0)
