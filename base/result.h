// Result<T>: a value or an Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace norvak::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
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
