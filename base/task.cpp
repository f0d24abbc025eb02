#include "base/task.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/crash.h"
#include "base/no_destructor.h"
#include "base/stack.h"

namespace norvak::base {

namespace {

std::mutex& HookMutex() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}

PanicHook& Hook() {
  static NoDestructor<PanicHook> hook;
  return *hook;
}

// Threads whose Task was dropped by the task itself: joined once they end.
class Orphans {
 public:
  void Adopt(std::shared_ptr<const std::atomic<bool>> finished, std::thread t) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(finished), std::move(t));
  }
  // Joins the adopted threads that have ended (all of them with all), except the caller's.
  void Join(bool all) {
    std::list<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if ((all || *it->first) && it->second.get_id() != std::this_thread::get_id()) {
          done.push_back(std::move(it->second));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : done) t.join();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::shared_ptr<const std::atomic<bool>>, std::thread>> threads_;
};

Orphans& ProcessOrphans() {
  static NoDestructor<Orphans> orphans;
  return *orphans;
}

}  // namespace

void detail::NameThread(const char* name) {
  // What top -H, perf and gdb show; the kernel keeps 15 bytes. A pool worker is named for each
  // callback it runs: the name it has already costs no system call.
  thread_local char current[16];
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  if (std::strcmp(buf, current) == 0) return;
  prctl(PR_SET_NAME, buf, 0, 0, 0);
  std::memcpy(current, buf, sizeof buf);
}

void SetPanicHook(PanicHook hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

void ReportPanic(const std::string& task_name, const Panic& panic) {
  PanicHook hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (hook) {
    hook(task_name, panic);
    return;
  }
  std::string text = "panic in task " + task_name + ": " + panic.Message() + "\n\n" + panic.stack() + "\n";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

struct Task::Shared {
  std::string name;
  int64_t id = 0;
  std::atomic<bool> finished{false};
};

Task::Task(std::string name, std::function<void()> fn) : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->id = detail::NewTaskID();
  detail::CreatorInfo creator = detail::CaptureCreator();
  thread_ = std::thread([shared = shared_, creator, fn = std::move(fn)] {
    // The new thread joins what has ended, not its creator: a thread's end can take long
    // after its function has returned, and the creator may be the event loop's thread.
    ProcessOrphans().Join(false);
    detail::RegisterTask(shared->id, shared->name, creator);
    detail::UseCrashStack();
    detail::NameThread(shared->name.c_str());
    try {
      fn();
    } catch (...) {
      ReportPanic(shared->name, CurrentExceptionAsPanic());
    }
    shared->finished = true;
  });
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    ProcessOrphans().Adopt(std::shared_ptr<const std::atomic<bool>>(shared_, &shared_->finished), std::move(thread_));
    return;
  }
  thread_.join();
}

bool Task::Finished() const { return shared_ && shared_->finished; }

int64_t Task::ID() const { return shared_ ? shared_->id : 0; }

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

void TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->Finished()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  tasks_.emplace_back(std::move(name), [ctx = ctx_, fn = std::move(fn)] { fn(ctx); });
}

void TaskGroup::Stop() {
  cancel_();
  while (true) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    // Tasks join as the list is destroyed, outside the lock: a stopping task may start another.
  }
}

TaskGroup& ProcessTasks() {
  static TaskGroup& group = []() -> TaskGroup& {
    static NoDestructor<TaskGroup> g;
    std::atexit(StopProcessTasks);
    return *g;
  }();
  return group;
}

void StopProcessTasks() {
  ProcessTasks().Stop();
  detail::StopContextServices();
  ProcessOrphans().Join(true);
}

}  // namespace norvak::base
