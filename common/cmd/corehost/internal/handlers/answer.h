// The one way a backend route binds its body, calls its operation and answers with the outcome.
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers {

// An error answers through the session's error mapping (empty: 200 with no body).
inline base::Error Answer(ipc::Session& s, base::Error err) { return s.Error(std::move(err)); }

// A result answers with its value as JSON, or with its error.
template <typename T>
base::Error Answer(ipc::Session& s, const base::Result<T>& r) {
  if (!r.ok()) return s.Error(r.error());
  return s.JsonResponse(*r);
}

namespace detail {
template <typename T>
inline constexpr bool isResult = false;
template <typename T>
inline constexpr bool isResult<base::Result<T>> = true;
}  // namespace detail

// Binds the request record R; a body that does not bind is a 400 with the bind error. The
// operation gets the session (for its context and parameters) and the record, which it may
// move from. Its outcome is answered as above; an operation that cannot fail returns its
// value, which answers as JSON.
template <typename R, typename F>
ipc::HandlerFunc WithBody(F op) {
  return [op = std::move(op)](ipc::Session& s) -> base::Error {
    R request;
    if (base::Error err = s.Bind(request)) return s.BadRequest(err);
    auto outcome = op(s, request);
    using Outcome = decltype(outcome);
    if constexpr (std::is_same_v<Outcome, base::Error> || detail::isResult<Outcome>) {
      return Answer(s, std::move(outcome));
    } else {
      return s.JsonResponse(outcome);
    }
  };
}

}  // namespace norvak::corehost::handlers
