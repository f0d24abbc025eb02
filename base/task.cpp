#include "base/task.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/crash.h"
#include "base/stack.h"

namespace norvak::base {

namespace {

std::mutex& HookMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

PanicHook& Hook() {
  static auto* hook = new PanicHook();
  return *hook;
}

}  // namespace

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
    detail::RegisterTask(shared->id, shared->name, creator);
    detail::UseCrashStack();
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
    thread_.detach();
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
  static TaskGroup* group = [] {
    auto* g = new TaskGroup();
    std::atexit(StopProcessTasks);
    return g;
  }();
  return *group;
}

void StopProcessTasks() { ProcessTasks().Stop(); }

}  // namespace norvak::base
