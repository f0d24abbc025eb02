// Periodic: work that runs now and then on the event loop's pool, instead of on a thread that
// sleeps between its runs.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"

namespace norvak::base {

class [[nodiscard]] Periodic {
 public:
  Periodic() = default;
  // Calls fn on a worker of the pool `first` from now, then again after each pause it returns,
  // one call at a time. `name` is a literal: the worker carries it while fn runs.
  Periodic(const char* name, Duration first, std::function<Duration()> fn);
  Periodic(Periodic&&) noexcept = default;
  Periodic& operator=(Periodic&& other) noexcept;
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  ~Periodic() { Reset(); }

  // Once it has returned fn is not running and never runs again (called from fn itself it
  // cannot wait: fn then just never runs again).
  void Reset();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace norvak::base
