/*
 * Keeps contexts as a tree of nodes linked from child to parent for value lookup, each pointing at
 * a cancel state that holds the done flag, the errors, the deadline and the callbacks. A value
 * node shares its parent's cancel state; a cancellable child gets its own and registers a callback
 * with the parent's, which carries the end downwards. Cancel functions, expired deadlines and
 * ended parents all go through one function, where the first caller wins. Callbacks run with the
 * state's mutex released, so they may use the context again.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/stack.h"
#include "base/task.h"

namespace norvak::base {


namespace detail {

// mu guards everything that changes once the state is shared. can_be_done and deadline are fixed
// before that, so they are read without it; done is atomic for cheap polling but is set under mu.
struct CancelState {
  explicit CancelState(bool cancellable) : can_be_done(cancellable) {}
  ~CancelState() {
    if (efd >= 0) close(efd);
  }

  const bool can_be_done;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  Error cause;
  // Stays -1 until DoneFd is first called, so a context nobody polls uses no descriptor.
  int efd = -1;
  std::optional<Time> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // What ends the children: run before the other callbacks, so that whatever those do as this
  // context ends (close a listener, say) finds every context derived from it done already.
  std::map<uint64_t, std::function<void()>> children;
  uint64_t next_id = 1;  // one count for both maps
  bool running_callbacks = false;
  // Lets a callback remove registrations of the state being cancelled without waiting for itself.
  std::thread::id cancelling_thread;
  // The link to the parent, dropped once this context is done.
  std::shared_ptr<CancelState> parent;
  // 0 when nothing is registered with the parent; real ids start at 1.
  uint64_t parent_reg = 0;
  LoopRegistration timer;
};

// cancel is set in every node. A null key marks a node that carries no value.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for value lookup
  std::shared_ptr<CancelState> cancel;
  const void* key = nullptr;
  std::any value;
};

struct ContextAccess {
  static const ContextNode& Node(const Context& c) { return *c.node_; }
  static const std::shared_ptr<const ContextNode>& Ptr(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
};

namespace {

// The test of done and the insertion share the lock under which Cancel sets done and takes the
// maps, so fn is either taken by Cancel or run here, never lost or run twice.
uint64_t AddCallback(const std::shared_ptr<CancelState>& st, std::function<void()> fn, bool child = false) {
  if (!st->can_be_done) return 0;
  {
    std::lock_guard lock(st->mu);
    if (!st->done) {
      uint64_t id = st->next_id++;
      (child ? st->children : st->callbacks).emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs after the lock is released, because fn may take it: the callback NewChild registers locks
  // this very state to copy its errors.
  fn();
  return 0;
}

bool RemoveCallback(const std::shared_ptr<CancelState>& st, uint64_t id) {
  std::unique_lock lock(st->mu);
  if (st->callbacks.erase(id) || st->children.erase(id)) return true;
  // A callback running on another thread may still use what the caller is about to free.
  if (st->cancelling_thread != std::this_thread::get_id()) {
    // Waits for the whole batch to return, not just for the callback with this id.
    st->cv.wait(lock, [&] { return !st->running_callbacks; });
  }
  return false;
}

void Cancel(const std::shared_ptr<CancelState>& st, const Error& err, const Error& cause) {
  std::map<uint64_t, std::function<void()>> callbacks, children;
  std::shared_ptr<CancelState> parent;
  uint64_t parent_reg = 0;
  LoopRegistration timer;
  {
    std::lock_guard lock(st->mu);
    // A later call changes nothing: after cancel(boom), cancel(later) leaves the cause at boom. It
    // also returns without waiting for the first caller's callbacks.
    if (st->done) return;
    st->err = err;
    st->cause = cause ? cause : err;
    st->done = true;
    if (st->efd >= 0) {
      uint64_t one = 1;
      // Adds 1 to the counter; as nobody reads it, the descriptor stays readable from here on.
      [[maybe_unused]] ssize_t n = write(st->efd, &one, sizeof one);
    }
    callbacks.swap(st->callbacks);
    children.swap(st->children);
    st->running_callbacks = true;
    st->cancelling_thread = std::this_thread::get_id();
    parent = std::move(st->parent);
    parent_reg = st->parent_reg;
    timer = std::move(st->timer);
    st->cv.notify_all();
  }
  for (auto& [id, fn] : children) fn();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(st->mu);
    st->running_callbacks = false;
    st->cancelling_thread = {};
    st->cv.notify_all();
  }
  timer.Reset();  // on the loop's worker when the deadline fired: it does not wait for itself
  // Takes the ended child out of a parent that may live much longer. If the parent's own
  // cancellation led here, this is its cancelling thread, so the call does not wait.
  if (parent && parent_reg) RemoveCallback(parent, parent_reg);
}

const std::shared_ptr<const ContextNode>& BackgroundNode() {
  static const NoDestructor<std::shared_ptr<const ContextNode>> node(
      std::make_shared<ContextNode>(ContextNode{nullptr, std::make_shared<CancelState>(false), nullptr, {}}));
  return *node;
}

// A new cancellable child of parent, cancelled when parent is.
std::pair<Context, std::shared_ptr<CancelState>> NewChild(const Context& parent, std::optional<Time> deadline) {
  const auto& pn = ContextAccess::Ptr(parent);
  auto st = std::make_shared<CancelState>(true);
  // An inherited deadline is only reported: the child gets no timer for it, since the parent's end
  // reaches it anyway.
  st->deadline = deadline ? deadline : pn->cancel->deadline;
  st->parent = pn->cancel;
  // The parent's state stores the callback, so a strong pointer to the child would keep it alive
  // as long as the parent, and one to the parent would be a cycle.
  std::weak_ptr<CancelState> weak = st;
  std::weak_ptr<CancelState> weak_parent = pn->cancel;
  uint64_t reg = AddCallback(pn->cancel, [weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child || !p) return;
    Error err, cause;
    {
      std::lock_guard lock(p->mu);
      err = p->err;
      cause = p->cause;
    }
    // Called with p->mu released, since Cancel may lock the parent again to unregister the child.
    Cancel(child, err, cause);
  }, /*child=*/true);
  {
    std::lock_guard lock(st->mu);
    // The parent may have ended before or during the registration. Its maps are then already
    // emptied, so there is no id worth keeping.
    if (st->done) {
      st->parent.reset();
    } else {
      st->parent_reg = reg;
    }
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = pn;
  node->cancel = st;
  return {ContextAccess::Make(std::move(node)), st};
}

CancelFunc Canceller(const std::shared_ptr<CancelState>& st) {
  return [st] { Cancel(st, ErrCanceled, {}); };
}

}  // namespace

uint64_t OnDone(const Context& ctx, std::function<void()> fn) {
  return AddCallback(ContextAccess::Node(ctx).cancel, std::move(fn));
}

bool RemoveOnDone(const Context& ctx, uint64_t id) {
  // 0 means nothing stayed registered, so there is nothing to erase and no callback to wait for.
  if (id == 0) return false;
  return RemoveCallback(ContextAccess::Node(ctx).cancel, id);
}

}  // namespace detail

using detail::CancelState;
using detail::ContextAccess;

Context::Context() : node_(detail::BackgroundNode()) {}

Context Context::Background() { return Context(); }

Error Context::Err() const {
  auto& st = *node_->cancel;
  if (!st.done) return {};
  std::lock_guard lock(st.mu);
  return st.err;
}

Error Context::Cause() const {
  auto& st = *node_->cancel;
  if (!st.done) return {};
  std::lock_guard lock(st.mu);
  return st.cause;
}

bool Context::IsDone() const { return node_->cancel->done; }

int Context::DoneFd() const {
  auto& st = *node_->cancel;
  std::lock_guard lock(st.mu);
  // Holding mu leaves no gap: a descriptor made after the end starts at 1 and is readable at once,
  // an earlier one is written by Cancel.
  if (st.efd < 0) st.efd = eventfd(st.done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  return st.efd;
}

bool Context::WaitFor(Duration d) const {
  auto& st = *node_->cancel;
  std::unique_lock lock(st.mu);
  return st.cv.wait_for(lock, d, [&] { return st.done.load(); });
}

// Blocks forever on a context that can never be done, such as Background().
void Context::Wait() const {
  auto& st = *node_->cancel;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.done.load(); });
}

std::optional<Time> Context::Deadline() const { return node_->cancel->deadline; }

// The nearest node wins: with "alice" stored under a key and "bob" under the same key further
// down, a lookup from below both gives "bob". The pointer is valid while a context holding that
// node lives.
const std::any* Context::Value(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, st] = detail::NewChild(parent, std::nullopt);
  return {ctx, detail::Canceller(st)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, st] = detail::NewChild(parent, std::nullopt);
  return {ctx, [st = st](Error cause) { detail::Cancel(st, ErrCanceled, cause); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time t) {
  // With the parent due in 1h and t in 2h, the parent ends first, so the child needs no timer and
  // reports the 1h deadline.
  if (auto pd = parent.Deadline(); pd && *pd <= t) return WithCancel(parent);
  auto [ctx, st] = detail::NewChild(parent, t);
  Duration left = t - std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  if (left <= Duration::zero()) {
    detail::Cancel(st, ErrDeadlineExceeded, {});
  } else {
    // The state owns the timer, so a strong pointer in the timer's callback would keep the state
    // alive until the deadline.
    std::weak_ptr<CancelState> weak = st;
    LoopRegistration timer = EventLoop::Process().After("context deadline", left, [weak] {
      if (auto expired = weak.lock()) detail::Cancel(expired, ErrDeadlineExceeded, {});
    });
    std::unique_lock lock(st->mu);
    // The timer may have fired, or the parent ended, before this point. Cancel has then already
    // taken st->timer, and one stored now would not be released by it.
    if (!st->done) st->timer = std::move(timer);
    lock.unlock();  // a timer not kept is released outside the lock its callback takes
  }
  return {ctx, detail::Canceller(st)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) + d);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  const auto& pn = ContextAccess::Ptr(parent);
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = pn;
  // Sharing the state makes both contexts end together, with no registration needed.
  node->cancel = pn->cancel;
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = ContextAccess::Ptr(parent);
  node->cancel = std::make_shared<CancelState>(false);
  return ContextAccess::Make(std::move(node));
}

void detail::StopContextServices() { EventLoop::Process().Stop(); }

AfterFuncRegistration& AfterFuncRegistration::operator=(AfterFuncRegistration&& other) noexcept {
  if (this != &other) {
    // Must come first: overwriting stop_ alone would drop the old function without calling it.
    Stop();
    stop_ = std::exchange(other.stop_, nullptr);
  }
  return *this;
}

bool AfterFuncRegistration::Stop() {
  if (!stop_) return false;
  // stop_ is emptied before the call, so a second Stop, even one made during the first, returns
  // false.
  return std::exchange(stop_, nullptr)();
}

AfterFuncRegistration AfterFunc(const Context& ctx, std::function<void()> fn) {
  // Settles the race between Stop and the end of ctx: whichever locks mu first sets its flag, and
  // the other then backs off.
  struct State {
    std::mutex mu;
    bool started = false;
    bool stopped = false;
  };
  auto s = std::make_shared<State>();
  uint64_t id = detail::OnDone(ctx, [s, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) return;
      s->started = true;
    }
    // fn owns what it uses: nobody waits for it, so nobody needs to own its run either.
    detail::RunOnPool("after func", std::move(fn));
  });
  return AfterFuncRegistration([s, ctx, id]() -> bool {
    {
      std::lock_guard lock(s->mu);
      if (s->started || s->stopped) return false;
      s->stopped = true;
    }
    // Called with s->mu released: it may wait for the callback running on another thread, which
    // needs that mutex to finish.
    detail::RemoveOnDone(ctx, id);
    return true;
  });
}

void AfterFuncOfContext(const Context& ctx, std::function<void()> fn) {
  (void)detail::OnDone(ctx, [fn = std::move(fn)]() mutable { detail::RunOnPool("after func", std::move(fn)); });
}

AfterFuncRegistration AfterFuncScoped(const Context& ctx, std::function<void()> fn) {
  // The loop's registration is exactly this contract: its Reset waits for a running fn.
  auto reg = std::make_shared<LoopRegistration>(EventLoop::Process().WhenDone("after func", ctx, std::move(fn)));
  // std::function needs a copyable callable, hence the shared pointer around the registration.
  return AfterFuncRegistration([reg] { return reg->Reset(); });
}

}  // namespace norvak::base
