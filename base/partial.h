// A value that a failed call may still have produced in part (the output a command wrote
// before it failed), and the call's error. Must-use like Error and Result: a caller looks at
// both, or says why not.
#pragma once

#include <utility>

#include "base/error.h"

namespace norvak::base {

template <typename T>
struct [[nodiscard]] Partial : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
  Partial() = default;
  Partial(std::pair<T, Error> p) : std::pair<T, Error>(std::move(p)) {}  // NOLINT: implicit on purpose
  // The one spelling of a result dropped on purpose, as for Error and Result; say why beside it.
  void IgnoreError() const {}
};

}  // namespace norvak::base
