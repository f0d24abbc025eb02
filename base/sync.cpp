/*
 * Makes callers wait for counted work, and runs a function at most once. In the group, threaded
 * members count in active_ and those from Begin in begun_; both record a failure through Fail
 * before their count drops, so whoever sees the group idle sees the error too. Wait, the
 * destructor and the WhenDone job each move the task list out and join it with mu_ released, since
 * a finishing member needs that mutex.
 */
#include "base/sync.h"

#include "base/channel.h"
#include "base/loop.h"
#include "base/stack.h"

namespace norvak::base {


void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) ThrowPanic("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  WaitState state("sync.WaitGroup.Wait");
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

ErrGroup::ErrGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

ErrGroup::~ErrGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
  cancel_(Error());
  // Members without a thread end with the context.
  std::unique_lock lock(mu_);
  // The job posted by EndIfIdle still uses the members until it clears ending_.
  cv_.wait(lock, [&] { return begun_ == 0 && !ending_; });
}

void ErrGroup::SetLimit(int n) {
  std::lock_guard lock(mu_);
  limit_ = n;
}

void ErrGroup::Go(std::function<Error()> fn) {
  std::unique_lock lock(mu_);
  // Only threaded members count here: with a limit of 1 and one running, 1 >= 1 blocks until
  // active_ is back to 0.
  if (limit_ >= 0 && active_ >= limit_) {
    WaitState state("semacquire");
    cv_.wait(lock, [&] { return active_ < limit_; });
  }
  ++active_;
  // Erasing joins under mu_, which cannot deadlock: Finished turns true only after the body has
  // returned and released the lock.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->Finished() ? tasks_.erase(it) : std::next(it);
  }
  tasks_.emplace_back("errgroup", [this, fn = std::move(fn)] {
    Error err;
    std::optional<Panic> panic;
    try {
      err = fn();
    } catch (...) {
      panic.emplace(CurrentExceptionAsPanic());
    }
    if (err || panic) Fail(err, std::move(panic));
    std::lock_guard l(mu_);
    --active_;
    cv_.notify_all();
    EndIfIdle();
  });
  cv_.notify_all();  // a Wait that waits for members without a thread takes this one too
}

void ErrGroup::Fail(Error err, std::optional<Panic> panic) {
  std::lock_guard lock(mu_);
  if (err_ || panic_) return;
  err_ = panic ? panic->error() : err;
  panic_ = std::move(panic);
  cancel_(err_);
}

std::function<void(Error)> ErrGroup::Begin() {
  {
    std::lock_guard lock(mu_);
    ++begun_;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [this, ended](Error err) {
    // Copies share the flag, so a repeated call returns before touching the group, which may be
    // gone.
    if (ended->exchange(true)) return;
    if (err) Fail(err, std::nullopt);
    std::lock_guard lock(mu_);
    --begun_;
    cv_.notify_all();
    EndIfIdle();
  };
}

void ErrGroup::WhenDone(std::function<void(Error)> done) {
  std::lock_guard lock(mu_);
  whenDone_ = std::move(done);
  EndIfIdle();
}

void ErrGroup::EndIfIdle() {
  if (!whenDone_ || active_ > 0 || begun_ > 0) return;
  ending_ = true;
  // On a worker, not here: the last member may be a thread of the group, which cannot join itself.
  detail::RunOnPool("errgroup end", [this, done = std::move(whenDone_)] {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();
    Error err;
    {
      std::lock_guard lock(mu_);
      cancel_(err_);
      err = err_;
      // Cleared before done runs, because done may destroy the group and the destructor waits for
      // this.
      ending_ = false;
      cv_.notify_all();
    }
    done(err);
  });
  // A moved-from function has no specified state; null keeps a later call from posting the end
  // twice.
  whenDone_ = nullptr;
}

Error ErrGroup::Wait() {
  while (true) {
    std::list<Task> tasks;
    {
      std::unique_lock lock(mu_);
      // Members without a thread may start threads of the group until they end.
      cv_.wait(lock, [&] { return begun_ == 0 || !tasks_.empty(); });
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
  }
  std::lock_guard lock(mu_);
  cancel_(err_);
  if (panic_) throw *panic_;
  return err_;
}

void Once::Do(const std::function<void()>& fn) {
  if (done_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return;
  // The destructor also runs when fn throws, and before mu_ is released, so waiting callers find
  // done_ set.
  struct MarkDone {
    std::atomic<bool>& done;
    ~MarkDone() { done.store(true, std::memory_order_release); }
  } mark{done_};
  fn();
}

}  // namespace norvak::base
