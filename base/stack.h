// Stacks of the tasks of this process, captured cheaply and written in a Go-like dump:
//
//   task 1 [running]:
//   norvak::ipc::Server::Run(...)
//   	common/pkg/ipc/server.cpp:123
//   created by main in task 1
//   	corehost/main.cpp:40
//
// A header line "task <id> [<state>[, <n> minutes][, locked to thread]]:", then for each
// call a function line (argument list shown as "(...)") and a tab-indented "file:line"
// line (files relative to the repository root), optionally "...additional frames
// elided..." and a "created by" pair; tasks are separated by a blank line.
//
// Every thread started through Task is registered; other threads (main, library threads)
// may register with RegisterCurrentThread. The main thread is registered as task 1.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/time.h"

namespace norvak::base {

struct StackFrame {
  std::string Func;
  std::string File;
  int64_t Line = 0;
};
BOOST_DESCRIBE_STRUCT(StackFrame, (), (Func, File, Line))

// One task of a parsed dump.
struct TaskStack {
  int64_t ID = 0;
  std::string State;
  Duration Wait{0};
  bool LockedToThread = false;
  std::vector<StackFrame> Stack;
  bool FramesElided = false;
  std::optional<StackFrame> CreatedBy;
  std::shared_ptr<TaskStack> Ancestor;
};
BOOST_DESCRIBE_STRUCT(TaskStack, (),
                      (ID, State, Wait, LockedToThread, Stack, FramesElided, CreatedBy, Ancestor))
NORVAK_TAGS(TaskStack, {"Ancestor", R"(json:",omitempty")"})

// The calling thread's frames, innermost first, skipping `skip` frames above the caller.
std::vector<StackFrame> CurrentStack(int skip = 0);

// The calling thread's return addresses, turned into frames only when asked for: reading the
// program's debugging data is costly in time and memory, and most captured stacks (those of
// errors made at start, say) are never shown.
class CapturedStack {
 public:
  CapturedStack() = default;
  // The frames of CurrentStack; symbolised at the first call, then kept. Thread-safe.
  const std::vector<StackFrame>& Frames() const;

 private:
  friend CapturedStack CaptureStack(int skip);
  struct State;
  std::shared_ptr<State> state_;
};
CapturedStack CaptureStack(int skip = 0);
// The calling task's dump ("task N [running]:" and its frames).
std::string CurrentStackText(int skip = 0);
// A dump of every registered live task, the caller first, cut at max_bytes.
std::string AllStacksText(size_t max_bytes);
// Reads a dump back into task records; lines it does not understand are ignored and a
// dump cut short yields the tasks read so far.
std::vector<TaskStack> ParseStacks(std::string_view text);

// The calling thread's task id; 0 for a thread that is not registered.
int64_t CurrentTaskID();

// Registers the calling thread for AllStacksText under the given name until it exits.
// Returns its task id; a second call only renames.
//
// A dump interrupts every registered thread with SIGURG (handled with SA_RESTART) to read
// its stack: calls that a signal always interrupts (poll, epoll_wait, nanosleep, ...)
// must retry on EINTR in registered threads.
int64_t RegisterCurrentThread(std::string name);

// Marks what the calling task waits for ("chan receive", "select", "sync.WaitGroup.Wait",
// ...) while the object lives; the dump shows it as the task's state and, after a
// minute, how long it has waited.
class WaitState {
 public:
  explicit WaitState(const char* state);
  ~WaitState();
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;

 private:
  const char* previous_;
  int64_t previous_since_;
};

namespace detail {
// Where a task was started: the creating call and the creating task.
// Raw return addresses only: symbolising waits for a dump, which picks the first caller
// outside the base runtime (Task, groups, processes).
struct CreatorInfo {
  uintptr_t pcs[8] = {};
  int n = 0;
  int64_t task_id = 0;
};
CreatorInfo CaptureCreator();
// A fresh task id, for a thread about to be started.
int64_t NewTaskID();
// Registers the calling thread under a task id from NewTaskID.
void RegisterTask(int64_t id, std::string name, CreatorInfo creator);
// The crash report's stack of the calling thread, from the interrupted instruction of the
// signal context on (nullptr: from the caller). Never waits for a lock.
std::string FormatCrashStack(void* ucontext);
// Where the calling thread's stack lies; {0, 0} when unknown. Not for signal handlers.
struct StackBounds {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
};
StackBounds CurrentThreadStack();
// What a signal interrupted, kept by its handler for the thread to unwind and format once it is
// back from the signal: the registers and a copy of the top of the stack. Unwinding inside the
// handler would read the frames through whatever the interrupted code left in them (a wrong
// table or a clobbered return address faults), and the unwinder's first use allocates.
struct InterruptedStack {
  static constexpr int kMax = 64;             // frames formatted
  static constexpr size_t kBytes = 64 * 1024;  // of the stack copied, from the stack pointer up
  uint64_t regs[17] = {};                      // in the DWARF numbering, the instruction last
  uintptr_t sp = 0;
  size_t len = 0;
  alignas(16) unsigned char stack[kBytes];
};
// Async-signal-safe: copies, no lock, no allocation, and no read outside `bounds` (the
// interrupted thread's stack; nothing of it is copied when the stack pointer lies outside).
// ucontext is the handler's third argument.
void CaptureInterrupted(void* ucontext, StackBounds bounds, InterruptedStack& out);
// Copies what a capture kept (the registers and the stack's bytes in use only).
void CopyInterrupted(const InterruptedStack& from, InterruptedStack& to);
// The interrupted task's header ("task N [running]:") and the frames unwound from the copy;
// any thread may format it.
std::string FormatInterrupted(const InterruptedStack& stack, int64_t task);
}  // namespace detail

}  // namespace norvak::base
