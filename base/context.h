// Context: cancellation, deadlines and request-scoped values, with Go's semantics.
//
// A Context is a cheap handle on shared state. Cancelling a context cancels every context
// derived from it; the first cancellation wins and fixes Err and Cause. Deadlines are
// served by the process's event loop. Done is observable three ways:
// IsDone (poll), Wait/WaitFor (block), DoneFd (an eventfd that becomes readable once done,
// for poll/epoll next to the fds of blocking I/O).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace norvak::base {

inline const Error ErrCanceled = Error::New("context canceled");          // "context canceled"
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");  // "context deadline exceeded"

namespace detail {
struct ContextNode;
struct CancelState;
struct ContextAccess;
}  // namespace detail

class Context {
 public:
  // Background().
  Context();
  static Context Background();

  // Empty until done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The cause given to the first cancellation (Go's context.Cause); Err when none was given;
  // empty until done.
  Error Cause() const;
  bool IsDone() const;
  // Readable once done; owned by the context, valid while any copy of it lives. Never read it.
  int DoneFd() const;
  // True when done within d.
  bool WaitFor(Duration d) const;
  void Wait() const;
  std::optional<Time> Deadline() const;
  // The value stored under key by WithValue here or in an ancestor, or nullptr. Keys are
  // addresses of static objects of the package that owns the value.
  const std::any* Value(const void* key) const;

 private:
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  friend struct detail::ContextAccess;
  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

// Owns a cancel function and calls it when destroyed or reset, so that a child context
// held by an object or a scope is released from its parent however that ends.
class ScopedCancel {
 public:
  ScopedCancel() = default;
  explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~ScopedCancel() { Cancel(); }
  ScopedCancel(ScopedCancel&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  ScopedCancel& operator=(ScopedCancel&& other) noexcept {
    if (this != &other) {
      Cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

  // Calls the cancel function held, if any. Like the cancel functions themselves, safe to
  // call again and from several threads at once (but not beside Reset or assignment).
  void Cancel() const {
    if (cancel_) cancel_();
  }
  // Cancels what is held, then holds cancel (nothing by default).
  void Reset(CancelFunc cancel = nullptr) {
    Cancel();
    cancel_ = std::move(cancel);
  }
  explicit operator bool() const { return cancel_ != nullptr; }

 private:
  CancelFunc cancel_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time t);
Context WithValue(const Context& parent, const void* key, std::any value);
// Go's context.WithoutCancel: the values of parent, never done.
Context WithoutCancel(const Context& parent);

// An after-func's registration, owned by whoever registered it: destroying it stops the
// after-func, so one that must outlive a scope is held by what lives that long.
class [[nodiscard]] AfterFuncRegistration {
 public:
  AfterFuncRegistration() = default;
  explicit AfterFuncRegistration(std::function<bool()> stop) : stop_(std::move(stop)) {}
  AfterFuncRegistration(AfterFuncRegistration&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  // Stops the after-func held before.
  AfterFuncRegistration& operator=(AfterFuncRegistration&& other) noexcept;
  AfterFuncRegistration(const AfterFuncRegistration&) = delete;
  AfterFuncRegistration& operator=(const AfterFuncRegistration&) = delete;
  ~AfterFuncRegistration() { Stop(); }

  // Unregisters fn; true when that prevented it from running. Later calls return false.
  bool Stop();
  // Stop, for holders that call it as the stop function it once was.
  bool operator()() { return Stop(); }
  explicit operator bool() const { return stop_ != nullptr; }

 private:
  std::function<bool()> stop_;
};

// Runs fn once ctx is done (soon after, if it already is) on a worker of the process's event
// loop: no thread of its own per after-func. fn should be short (close a socket, cancel another
// context). Stopping does not wait for an fn already running, so fn must own what it uses.
AfterFuncRegistration AfterFunc(const Context& ctx, std::function<void()> fn);
// AfterFunc for a fn that uses what its caller owns (this, references): stopping also keeps a
// queued fn from running and waits for one already running to return, so that once Stop has
// returned fn no longer touches anything. Stop without holding a lock fn takes. Called from fn
// itself it cannot wait and returns false at once.
AfterFuncRegistration AfterFuncScoped(const Context& ctx, std::function<void()> fn);
// An after-func that belongs to ctx rather than to its caller (a reset at the end of a session):
// it runs once ctx is done and is never withdrawn, so fn must own all it uses.
void AfterFuncOfContext(const Context& ctx, std::function<void()> fn);

namespace detail {
// For the blocking primitives of base (channels, groups, processes): fn runs on the
// cancelling thread, under no lock of the context, right when ctx becomes done (or at once
// on the calling thread when it already is). It must be short and must not block. Returns
// a registration id for RemoveOnDone; 0 when fn ran at once or ctx can never be done.
uint64_t OnDone(const Context& ctx, std::function<void()> fn);
// True when the callback was still registered (so it has not run and never will).
bool RemoveOnDone(const Context& ctx, uint64_t id);
// Stops the event loop that serves deadlines and after-funcs (StopProcessTasks calls it).
void StopContextServices();
}  // namespace detail

}  // namespace norvak::base
