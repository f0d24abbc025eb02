/*
 * Tests the stack dumps by taking them from functions whose names are known and looking for those
 * names in the result. Small noinline helpers provide the frames; the tests call them directly,
 * inside a Task, or blocked on a channel. Dump text mostly goes through ParseStacks before it is
 * checked, so the writer and the parser are tested against each other. The panic and crash tests
 * at the end run the failing code under Recover or in a death-test child, and match the text it
 * leaves.
 */
#include "base/stack.h"
#include "base/stack_names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/channel.h"
#include "base/crash.h"
#include "base/json.h"
#include "base/panic.h"
#include "base/task.h"

namespace norvak::base {
namespace {

// The function name may match in part, but the file must be equal and the line above 0, so a frame
// written as "?:0" never counts.
bool HasFrame(const std::vector<StackFrame>& frames, std::string_view func_part, std::string_view file) {
  return std::any_of(frames.begin(), frames.end(), [&](const StackFrame& f) {
    return f.Func.find(func_part) != std::string::npos && f.File == file && f.Line > 0;
  });
}

__attribute__((noinline)) std::vector<StackFrame> StackHere() { return CurrentStack(); }

TEST(StackTest, CurrentStackNamesFunctionsFilesAndLines) {
  auto frames = StackHere();
  ASSERT_FALSE(frames.empty());
  // With skip 0 the innermost frame is the caller of CurrentStack, so StackHere comes first and
  // the test body further out.
  EXPECT_NE(frames[0].Func.find("StackHere"), std::string::npos) << frames[0].Func;
  EXPECT_EQ(frames[0].File, "base/stack_test.cpp");
  EXPECT_TRUE(HasFrame(frames, "StackTest_CurrentStackNamesFunctionsFilesAndLines_Test::TestBody", "base/stack_test.cpp"));

  std::string text = CurrentStackText();
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the header.
  EXPECT_EQ(text.rfind("task " + std::to_string(CurrentTaskID()) + " [running]:\n", 0), 0u) << text;
  EXPECT_NE(text.find("TestBody(...)\n\tbase/stack_test.cpp:"), std::string::npos) << text;
}

__attribute__((noinline)) std::string SymbolStackHere() {
  std::string text = CurrentStackSymbolText();
  asm volatile("");  // keeps the call from being a tail call
  return text;
}

// Functions private to a file are named from the program's full symbol table, the others from
// the loader's; inside a task the dump ends at the task's entry and names its creator.
TEST(StackTest, SymbolTextNamesTheFunctionsOfTheCallingTaskWithoutFiles) {
  std::string direct = SymbolStackHere();
  std::string inTask;
  // Join has to come before inTask is read, since the lambda writes it by reference from the other
  // thread.
  Task("symbols", [&] { inTask = SymbolStackHere(); }).Join();
  for (const std::string* text : {&direct, &inTask}) {
    auto tasks = ParseStacks(*text);
    ASSERT_EQ(tasks.size(), 1u) << *text;
    const auto& frames = tasks[0].Stack;
    ASSERT_FALSE(frames.empty()) << *text;
    EXPECT_EQ(frames[0].Func, "norvak::base::(anonymous namespace)::SymbolStackHere") << *text;
    for (const auto& f : frames) {
      EXPECT_EQ(f.File, "?") << *text;
      // The task's dump must stop before the runtime frames that started it.
      EXPECT_EQ(f.Func.find("norvak::base::Task::"), std::string::npos) << *text;
      EXPECT_NE(f.Func.rfind("0x", 0), 0u) << *text;
    }
  }
  EXPECT_NE(direct.find("SymbolTextNamesTheFunctionsOfTheCallingTaskWithoutFiles_Test::TestBody(...)\n\t?:0\n"),
            std::string::npos)
      << direct;
  // Indexing tasks[0] is sound here: the loop's ASSERT has already ended the test unless both
  // texts gave exactly one record.
  auto tasks = ParseStacks(inTask);
  ASSERT_TRUE(tasks[0].CreatedBy.has_value()) << inTask;
  EXPECT_NE(tasks[0].CreatedBy->Func.find("SymbolTextNamesTheFunctionsOfTheCallingTaskWithoutFiles_Test::TestBody"),
            std::string::npos)
      << inTask;
}

__attribute__((noinline)) CapturedStack CapturedHere() { return CaptureStack(); }

TEST(StackTest, CapturedStackSymbolisesWhenReadAsCurrentStackDoes) {
  CapturedStack captured = CapturedHere();
  std::vector<StackFrame> now = StackHere();
  const auto& frames = captured.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].Func.find("CapturedHere"), std::string::npos) << frames[0].Func;
  EXPECT_EQ(frames[0].File, now[0].File);
  // Copies share the one symbolisation; an empty capture has no frames.
  CapturedStack copy = captured;
  // Equal addresses show that both copies refer to one vector, not to two equal results.
  EXPECT_EQ(&copy.Frames(), &frames);
  EXPECT_TRUE(CapturedStack().Frames().empty());
}

__attribute__((noinline)) void BlockedInHelper(Channel<int>& ch) {
  ch.Recv();
  asm volatile("");  // keeps the call from being a tail call
}

}  // namespace

// Calls fn(arg) with a word the frame table does not know of pushed first: an unwinder takes that
// word (a non-canonical address) for this frame's return address.
extern "C" void CallBelowAClobberedReturn(void (*fn)(void*), void* arg);
// The CFI never records the push, so during the call an unwinder still expects the return address
// where the pushed word lies. The push also brings the stack to the 16-byte alignment a call
// needs. The function pointer moves to rax before rdi is overwritten with arg, and the pop
// uncovers the real return address for ret.
asm(R"(
  .text
  .globl CallBelowAClobberedReturn
  .type CallBelowAClobberedReturn, @function
CallBelowAClobberedReturn:
  .cfi_startproc
  movabs $0xdead00000000beef, %rax
  push %rax
  mov %rdi, %rax
  mov %rsi, %rdi
  call *%rax
  pop %rax
  ret
  .cfi_endproc
  .size CallBelowAClobberedReturn, .-CallBelowAClobberedReturn
)");

namespace {

TEST(StackTest, AllStacksShowBlockedTasks) {
  Channel<int> ch, ch2;
  Task blocked("blocked", [&] { BlockedInHelper(ch); });
  // A dump reads every task's frames, also where they cannot be walked to the end.
  Task clobbered("blocked below a clobbered return", [&] {
    // The lambda captures nothing, so that it converts to a plain function pointer; the channel
    // travels through the void* argument.
    CallBelowAClobberedReturn([](void* c) { BlockedInHelper(*static_cast<Channel<int>*>(c)); }, &ch2);
  });
  // The tasks are in their receives once their states say so.
  std::vector<TaskStack> tasks;
  std::string dump;
  const TaskStack* found = nullptr;
  const TaskStack* found_clobbered = nullptr;
  // Both tasks must show as receiving in the same dump. The pointers lead into tasks, which each
  // round replaces, so they are cleared and looked up again.
  while (!found || !found_clobbered) {
    dump = AllStacksText(1 << 20);
    tasks = ParseStacks(dump);
    found = found_clobbered = nullptr;
    for (const auto& t : tasks) {
      if (t.ID == blocked.ID() && t.State == "chan receive") found = &t;
      if (t.ID == clobbered.ID() && t.State == "chan receive") found_clobbered = &t;
    }
  }
  // BlockedInHelper is called below the clobbered return, so its frame must be found even though
  // the walk cannot get past that point.
  EXPECT_TRUE(HasFrame(found_clobbered->Stack, "BlockedInHelper", "base/stack_test.cpp")) << dump;
  // The value ends the blocked receive; without it Join would wait for a task that never finishes.
  ch2.Send(1).IgnoreError();
  clobbered.Join();
  EXPECT_EQ(tasks.front().State, "running");
  EXPECT_EQ(tasks.front().ID, CurrentTaskID());
  EXPECT_TRUE(HasFrame(found->Stack, "BlockedInHelper", "base/stack_test.cpp")) << dump;
  ASSERT_TRUE(found->CreatedBy.has_value());
  EXPECT_NE(found->CreatedBy->Func.find("AllStacksShowBlockedTasks"), std::string::npos) << found->CreatedBy->Func;
  EXPECT_EQ(found->CreatedBy->File, "base/stack_test.cpp");
  ch.Send(1).IgnoreError();
  blocked.Join();

  EXPECT_LE(AllStacksText(40).size(), 40u);
}

TEST(StackTest, ParseStacksReadsGoLikeDumps) {
  const std::string dump =
      "task 1 [running]:\n"
      "norvak::ipc::Server::Run(...)\n"
      "\tcommon/pkg/ipc/server.cpp:123\n"
      "main(...)\n"
      "\tcorehost/main.cpp:40 +0x1d\n"
      "\n"
      "task 7 [chan receive, 3 minutes, locked to thread]:\n"
      "ns::Loop(int, char const*)\n"
      "\tbase/loop.cpp:9\n"
      "...additional frames elided...\n"
      "created by ns::Start in task 1\n"
      "\tbase/start.cpp:77\n"
      "[originating from task 3]:\n"
      "ns::Origin(...)\n"
      "\tbase/origin.cpp:5\n"
      "\n"
      "task 9 [sele";  // cut short
  // The last header breaks off inside its state, so three headers yield two records.
  auto tasks = ParseStacks(dump);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].ID, 1);
  EXPECT_EQ(tasks[0].State, "running");
  ASSERT_EQ(tasks[0].Stack.size(), 2u);
  EXPECT_EQ(tasks[0].Stack[0].Func, "norvak::ipc::Server::Run");
  EXPECT_EQ(tasks[0].Stack[0].File, "common/pkg/ipc/server.cpp");
  EXPECT_EQ(tasks[0].Stack[0].Line, 123);
  // The " +0x1d" after the line number is dropped.
  EXPECT_EQ(tasks[0].Stack[1].Line, 40);
  EXPECT_FALSE(tasks[0].CreatedBy);

  const TaskStack& t = tasks[1];
  EXPECT_EQ(t.ID, 7);
  EXPECT_EQ(t.State, "chan receive");
  EXPECT_EQ(t.Wait, std::chrono::minutes(3));
  EXPECT_TRUE(t.LockedToThread);
  EXPECT_TRUE(t.FramesElided);
  ASSERT_EQ(t.Stack.size(), 1u);
  // A written-out argument list is cut from the name just as "(...)" is.
  EXPECT_EQ(t.Stack[0].Func, "ns::Loop");
  ASSERT_TRUE(t.CreatedBy);
  // The " in task 1" suffix does not become part of the creator's name.
  EXPECT_EQ(t.CreatedBy->Func, "ns::Start");
  EXPECT_EQ(t.CreatedBy->File, "base/start.cpp");
  EXPECT_EQ(t.CreatedBy->Line, 77);
  ASSERT_TRUE(t.Ancestor);
  // The bracketed "originating from" line starts a nested record: its ID and the frames after it
  // belong to Ancestor, not to task 7's own Stack.
  EXPECT_EQ(t.Ancestor->ID, 3);
  ASSERT_EQ(t.Ancestor->Stack.size(), 1u);
  EXPECT_EQ(t.Ancestor->Stack[0].Func, "ns::Origin");

  // The records encode with the member names the stacks route answers with.
  TaskStack no_ancestor = tasks[0];
  // One frame keeps the expected text short. The null Ancestor is left out by its omitempty tag,
  // while the empty CreatedBy is written as null.
  no_ancestor.Stack.resize(1);
  EXPECT_EQ(*json::Marshal(no_ancestor),
            R"({"ID":1,"State":"running","Wait":0,"LockedToThread":false,"Stack":[{"Func":"norvak::ipc::Server::Run",)"
            R"("File":"common/pkg/ipc/server.cpp","Line":123}],"FramesElided":false,"CreatedBy":null})");
  // Wait is encoded in nanoseconds: 3 minutes are 3 * 60 * 1,000,000,000 = 180000000000.
  EXPECT_NE(json::Marshal(t)->find(R"("Wait":180000000000,)"), std::string::npos);
  EXPECT_NE(json::Marshal(t)->find(R"("Ancestor":{"ID":3,)"), std::string::npos);

  // What the dump writes, the parser reads back.
  auto own = ParseStacks(CurrentStackText());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(HasFrame(own[0].Stack, "ParseStacksReadsGoLikeDumps", "base/stack_test.cpp"));
}

__attribute__((noinline)) void ThrowsAPanic() { ThrowPanic(Error::New("broken invariant")); }

TEST(PanicTest, RecoverReturnsThePanicWithItsStack) {
  auto p = Recover(ThrowsAPanic);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Message(), "broken invariant");
  EXPECT_STREQ(p->what(), "broken invariant");
  EXPECT_NE(p->stack().find("ThrowsAPanic(...)\n\tbase/stack_test.cpp:"), std::string::npos) << p->stack();

  // An ordinary standard exception is turned into a panic whose message is its what() text; a
  // function that returns normally gives an empty result.
  auto converted = Recover([] { throw std::out_of_range("index 5"); });
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->Message(), "index 5");
  EXPECT_FALSE(Recover([] {}));
}

__attribute__((noinline)) void CrashHere() {
  // Address 16 lies in the first page, which is normally unmapped, so the store raises SIGSEGV.
  volatile uintptr_t address = 16;  // hidden from the optimiser, which would flag the store
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST(CrashTest, FatalSignalPrintsHeaderAndStack) {
  // The threadsafe style runs the test binary anew for the child, so the crash happens in a fresh
  // process, on its main thread, hence "task 1" in the pattern.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        CrashHere();
      },
      testing::KilledBySignal(SIGSEGV), "fatal error: SIGSEGV\n\ntask 1 \\[running\\]:\n(.|\n)*CrashHere\\(\\.\\.\\.\\)\n\tbase/stack_test.cpp:");
}

// Recurses until the stack runs out (depth never comes back to -1).
__attribute__((noinline)) int Recurse(int depth) {
  // The volatile array makes each frame at least 256 bytes, and reading pad[0] after the inner
  // call keeps the recursion from becoming a loop that uses no stack.
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth == -1) return 0;
  return Recurse(depth + 1) + pad[0];
}

// The thread has no stack left when the signal arrives, so the report can appear only if the
// handler runs on other memory. The task number is left open in the pattern.
TEST(CrashTest, StackOverflowInATaskIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        Task("deep", [] { Recurse(0); });
      },
      testing::KilledBySignal(SIGSEGV), "fatal error: SIGSEGV\n\ntask [0-9]+ \\[running\\]:\n(.|\n)*Recurse");
}

// A plain std::thread is used, not a Task: an exception leaving its function calls std::terminate,
// so the process ends by SIGABRT, and the report must still show the throwing function. The
// pattern accepts any task number, 0 for an unregistered thread included.
TEST(CrashTest, UncaughtPanicPrintsMessageAndStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        std::thread([] { ThrowsAPanic(); }).join();
      },
      testing::KilledBySignal(SIGABRT), "panic: broken invariant\n\ntask [0-9]+ \\[running\\]:\n(.|\n)*ThrowsAPanic");
}

}  // namespace
}  // namespace norvak::base
