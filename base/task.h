// Tasks: threads owned by whoever starts them and joined at stop.
//
// A Task runs one function on a thread of its own, registered for stack dumps under its
// name. A Panic (or any other exception) escaping the function is caught at the task's
// boundary and handed to the process's panic hook; the task then ends. Destroying a Task
// joins it.
//
// A TaskGroup owns tasks that run until its context ends; ProcessTasks() is the group for
// work that belongs to the whole process: it is stopped (context cancelled, every task
// joined) by StopProcessTasks() or at exit, together with the process's event loop (which
// serves deadlines and after-funcs) and any task that ended its own Task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/panic.h"

namespace norvak::base {

// Receives every panic caught at a task boundary. The default writes
// "panic in task <name>: <message>" and the stack to standard error; the logger installs
// its own. The hook runs on the panicking task's thread.
using PanicHook = std::function<void(const std::string& task_name, const Panic& panic)>;
void SetPanicHook(PanicHook hook);
// Hands a panic caught at some boundary to the hook.
void ReportPanic(const std::string& task_name, const Panic& panic);

class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> fn);
  ~Task() { Join(); }
  Task(Task&& other) noexcept = default;
  // Joins the task held before.
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Waits for the function to return; no-op when empty or joined already. Called from the
  // task itself (a task that drops its own Task, e.g. by stopping its group) it cannot wait:
  // the thread is handed to the process, which joins it once it ends or at
  // StopProcessTasks.
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  // True once the function has returned.
  bool Finished() const;
  // The id the task has in stack dumps (0 for an empty Task).
  int64_t ID() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(context()) as a task owned by the group. After Stop the context is already
  // done; the task still runs and is joined by the next Stop.
  void Go(std::string name, std::function<void(const Context&)> fn);
  // Cancels the group's context and joins every task.
  void Stop();
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

// The process task group (created on first use, stopped at exit).
TaskGroup& ProcessTasks();
// Stops the process task group, then the shared services, and joins every task handed to
// the process. Called at exit; callable earlier (tests), after which everything starts again
// on demand.
void StopProcessTasks();

namespace detail {
// Names the calling thread for top -H, perf and gdb (cut to the kernel's 15 bytes).
void NameThread(const char* name);
}  // namespace detail

}  // namespace norvak::base
