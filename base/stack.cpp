#include "base/stack.h"
#include "base/stack_names.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/no_destructor.h"
#include "base/stack_signal.h"
#include "base/stack_symbols.h"

namespace norvak::base {

namespace {

// Go prints at most 100 frames of a stack.
constexpr int kMaxFrames = 100;
// The signal that asks a thread for its stack; its default action is to ignore it, so a
// late or stray one is harmless.
constexpr int kDumpSignal = SIGURG;

// ---- capture ----

struct Pc {
  uintptr_t pc;   // as the unwinder reports it
  bool exact;     // pc is the interrupted instruction itself (not a return address)
};

struct UnwindState {
  Pc* out;
  int max;
  int n;
  int skip;
};

_Unwind_Reason_Code UnwindStep(struct _Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  int before = 0;
  uintptr_t ip = _Unwind_GetIPInfo(ctx, &before);
  if (ip == 0) return _URC_END_OF_STACK;
  if (st->skip > 0) {
    --st->skip;
    return _URC_NO_REASON;
  }
  if (st->n >= st->max) return _URC_END_OF_STACK;
  st->out[st->n++] = Pc{ip, before != 0};
  return _URC_NO_REASON;
}

// Async-signal-safe in practice: the unwinder finds frame tables through _dl_find_object.
// skip counts frames above the caller of CapturePcs.
__attribute__((noinline)) int CapturePcs(Pc* out, int max, int skip) {
  UnwindState st{out, max, 0, skip + 1};
  _Unwind_Backtrace(UnwindStep, &st);
  return st.n;
}

// The address to look up: inside the call instruction for return addresses.
uintptr_t LookupPc(const Pc& p) { return p.exact ? p.pc : p.pc - 1; }

// The frames from the instruction a signal interrupted on (the handler's own frames dropped);
// all of the calling thread's frames without a signal context. Async-signal-safe as CapturePcs.
__attribute__((noinline)) int CaptureInterruptedPcs(void* ucontext, Pc* out, int max) {
  Pc raw[kMaxFrames + 8];
  int n = CapturePcs(raw, kMaxFrames + 8, 0);
  int start = 0;
  if (ucontext) {
    auto rip = static_cast<uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
    for (int i = 0; i < n; ++i) {
      if (raw[i].pc == rip) {
        start = i;
        break;
      }
    }
  }
  n = std::min(n - start, max);
  for (int i = 0; i < n; ++i) out[i] = raw[start + i];
  return n;
}

// Where a thread's stack lies; {0, 0} when unknown. For the main thread this reads the process's
// mappings: never in a signal handler.
detail::StackBounds StackOf(pthread_t thread) {
  pthread_attr_t attr;
  if (pthread_getattr_np(thread, &attr) != 0) return {};
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return {};
  auto lo = reinterpret_cast<uintptr_t>(addr);
  return {lo, lo + size};
}

// Unwinds the copies that signal handlers keep, on the thread that formats them: the frame tables
// are read from the program's files and the frames' contents only from the copy, so a wrong table
// or a clobbered return address ends the walk instead of faulting. Reads the process's mappings
// when made: one serves every copy of a dump.
class CopyUnwinder {
 public:
  CopyUnwinder() {
    static const Dwfl_Callbacks files = {dwfl_linux_proc_find_elf, NoDebugFiles, nullptr, nullptr};
    static const Dwfl_Thread_Callbacks copy = {TheOneThread, nullptr, ReadCopiedWord, CopiedRegisters, nullptr, nullptr};
    dwfl_ = dwfl_begin(&files);
    if (!dwfl_) return;
    dwfl_report_begin(dwfl_);
    attached_ = dwfl_linux_proc_report(dwfl_, getpid()) == 0 && dwfl_report_end(dwfl_, nullptr, nullptr) == 0 &&
                dwfl_attach_state(dwfl_, nullptr, getpid(), &copy, this);
  }
  ~CopyUnwinder() {
    if (dwfl_) dwfl_end(dwfl_);
  }
  CopyUnwinder(const CopyUnwinder&) = delete;
  CopyUnwinder& operator=(const CopyUnwinder&) = delete;

  // The frames of the copy, the interrupted instruction first; that one alone when the rest
  // cannot be walked.
  int Unwind(const detail::InterruptedStack& s, Pc* out, int max) {
    if (max <= 0) return 0;
    out[0] = Pc{static_cast<uintptr_t>(s.regs[16]), true};
    if (!attached_) return 1;
    current_ = &s;
    Walk walk{out, max, 0};
    dwfl_getthread_frames(dwfl_, getpid(), OnFrame, &walk);
    current_ = nullptr;
    return std::max(walk.n, 1);
  }

 private:
  struct Walk {
    Pc* out;
    int max;
    int n;
  };

  static int OnFrame(Dwfl_Frame* frame, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
    w->out[w->n++] = Pc{static_cast<uintptr_t>(pc), activation};
    return w->n < w->max ? DWARF_CB_OK : DWARF_CB_ABORT;
  }

  static bool ReadCopiedWord(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
    const detail::InterruptedStack* s = static_cast<CopyUnwinder*>(arg)->current_;
    if (!s || addr < s->sp || addr - s->sp > s->len || s->len - (addr - s->sp) < sizeof(Dwarf_Word)) return false;
    std::memcpy(result, s->stack + (addr - s->sp), sizeof(Dwarf_Word));
    return true;
  }

  static pid_t TheOneThread(Dwfl* dwfl, void* arg, void** thread_arg) {
    if (*thread_arg) return 0;
    *thread_arg = arg;
    return dwfl_pid(dwfl);
  }

  static bool CopiedRegisters(Dwfl_Thread* thread, void* arg) {
    const detail::InterruptedStack* s = static_cast<CopyUnwinder*>(arg)->current_;
    Dwarf_Word regs[17];
    for (int i = 0; i < 17; ++i) regs[i] = s->regs[i];
    return dwfl_thread_state_registers(thread, 0, 17, regs);
  }

  // Separate debugging files add nothing to the frame tables of the loaded files.
  static int NoDebugFiles(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                          char**) {
    return -1;
  }

  Dwfl* dwfl_ = nullptr;
  bool attached_ = false;
  const detail::InterruptedStack* current_ = nullptr;
};

// ---- symbolisation ----

// "ns::Type::Method(int, char const*) const" -> "ns::Type::Method"; names without an
// argument list are kept as they are.
std::string StripArguments(std::string name) {
  size_t end = name.size();
  // Trailing qualifiers of member functions.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (end >= q.size() && std::string_view(name).substr(end - q.size(), q.size()) == q) {
        end -= q.size();
        again = true;
      }
    }
  }
  if (end == 0 || name[end - 1] != ')') return name;
  int depth = 0;
  for (size_t i = end; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      if (i == 0) return name;
      name.resize(i);
      return name;
    }
  }
  return name;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

class Symbolizer {
 public:
  static Symbolizer& Get() {
    static NoDestructor<Symbolizer> s;  // used by late crash output
    return *s;
  }

  // The frames (inlined calls first) at pc; appends to out. With try_only, gives up rather
  // than waiting for the lock (a crash may have struck while it was held).
  bool Append(uintptr_t pc, std::vector<StackFrame>& out, bool try_only = false) {
    std::unique_lock lock(mu_, std::defer_lock);
    if (try_only) {
      if (!lock.try_lock()) return false;
    } else {
      lock.lock();
    }
    auto it = cache_.find(pc);
    if (it == cache_.end()) it = cache_.emplace(pc, Resolve(pc)).first;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }

 private:
  friend class NoDestructor<Symbolizer>;
  Symbolizer() { state_ = backtrace_create_state(nullptr, 1, OnError, nullptr); }

  static void OnError(void*, const char*, int) {}

  std::vector<StackFrame> Resolve(uintptr_t pc) {
    std::vector<StackFrame> frames;
    if (state_) {
      backtrace_pcinfo(
          state_, pc,
          [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
            auto* fr = static_cast<std::vector<StackFrame>*>(data);
            if (!fn && !file) return 0;
            fr->push_back(StackFrame{fn ? StripArguments(Demangle(fn)) : "", file ? file : "",
                                     line});
            return 0;
          },
          OnError, &frames);
    }
    // Debug info names functions without their scope; the symbol table has the full
    // (mangled) name of the function the pc is in, which is the outermost frame.
    std::string sym;
    if (state_) {
      backtrace_syminfo(
          state_, pc,
          [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
            if (name) *static_cast<std::string*>(data) = name;
          },
          OnError, &sym);
    }
    if (!sym.empty()) {
      if (frames.empty()) frames.push_back(StackFrame{});
      frames.back().Func = StripArguments(Demangle(sym.c_str()));
    }
    if (frames.empty()) {
      char buf[32];
      snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(pc));
      frames.push_back(StackFrame{buf, "?", 0});
    }
    for (auto& f : frames) {
      if (f.Func.empty()) f.Func = "?";
      if (f.File.empty()) f.File = "?";
    }
    return frames;
  }

  std::mutex mu_;
  backtrace_state* state_ = nullptr;
  std::unordered_map<uintptr_t, std::vector<StackFrame>> cache_;
};

// Frames below the task's own code (thread start, libc start) are noise in every dump.
bool IsThreadRoot(const StackFrame& f) {
  static constexpr std::string_view kRoots[] = {
      "start_thread", "__libc_start_call_main", "__libc_start_main_impl", "__libc_start_main", "_start",
      "clone", "clone3", "__clone", "__clone3"};
  for (std::string_view r : kRoots) {
    if (f.Func == r) return true;
  }
  // Everything below a task's entry is the thread machinery that started it.
  return f.Func.rfind("norvak::base::Task::Task(", 0) == 0;
}

// The standard library's call plumbing (std::function, std::invoke, std::thread) between
// a caller and its callee.
bool IsCallPlumbing(const StackFrame& f) {
  // A frame without its file is known by its name alone.
  if (f.File != "?" && f.File.rfind("/usr/include/", 0) != 0) return false;
  static constexpr std::string_view kPlumbing[] = {
      "std::__invoke_impl<", "std::__invoke_r<", "std::__invoke<", "std::_Function_handler<",
      "std::thread::_Invoker<", "std::thread::_State_impl<"};
  for (std::string_view p : kPlumbing) {
    if (f.Func.find(p) != std::string::npos) return true;
  }
  return f.Func.rfind("std::function<", 0) == 0;
}

// Code of the C library where a thread waits, known only by its build paths or not at all.
bool IsLibcInternal(const StackFrame& f) {
  return f.File == "?" || f.File.rfind("./", 0) == 0 || f.File.rfind("../", 0) == 0;
}

struct Symbolized {
  std::vector<StackFrame> frames;
  bool elided = false;
};

StackFrame UnknownFrame(uintptr_t pc) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(pc));
  return StackFrame{buf, "?", 0};
}

bool IsUnknown(const StackFrame& f) { return f.Func.rfind("0x", 0) == 0; }

// Where the names of a stack come from: the debugging data (functions, inlined calls, files
// and lines), or the symbol tables alone (functions only), which keep nothing resident.
enum class Names { kDebugData, kSymbolTables };

std::vector<StackFrame> SymbolTableFrames(const uintptr_t* addrs, int n) {
  std::vector<uintptr_t> at(addrs, addrs + n);
  std::vector<std::string> names = detail::SymbolNames(at);
  std::vector<StackFrame> frames;
  frames.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    frames.push_back(names[i].empty() ? UnknownFrame(at[i]) : StackFrame{StripArguments(Demangle(names[i].c_str())), "?", 0});
  }
  return frames;
}

Symbolized Symbolize(const Pc* pcs, int n, bool try_only = false, Names names = Names::kDebugData) {
  Symbolized out;
  if (names == Names::kSymbolTables) {
    std::vector<uintptr_t> addrs;
    addrs.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) addrs.push_back(LookupPc(pcs[i]));
    out.frames = SymbolTableFrames(addrs.data(), n);
  }
  for (int i = 0; names == Names::kDebugData && i < n; ++i) {
    if (!Symbolizer::Get().Append(LookupPc(pcs[i]), out.frames, try_only)) out.frames.push_back(UnknownFrame(pcs[i].pc));
  }
  for (size_t i = 0; i < out.frames.size(); ++i) {
    if (IsThreadRoot(out.frames[i])) {
      out.frames.resize(i);
      break;
    }
  }
  std::erase_if(out.frames, IsCallPlumbing);
  auto first = std::find_if_not(out.frames.begin(), out.frames.end(), IsLibcInternal);
  // Keep them all when nothing else is known (a crash inside the C library).
  if (first != out.frames.end()) out.frames.erase(out.frames.begin(), first);
  // Below the last frame with a source file lie the thread's start-up frames; a build
  // without line tables has no such frame, and its frames are all the stack there is. The C
  // library's own build paths do not count: with its debug files installed, the frames where a
  // task waits have them, and the task's frames above would all go.
  const bool lines_known = std::any_of(out.frames.begin(), out.frames.end(),
                                       [](const StackFrame& f) { return !IsLibcInternal(f); });
  while (lines_known && out.frames.size() > 1 && out.frames.back().File == "?") out.frames.pop_back();
  // Start-up code that no symbol names (the C library's, stripped) lies below the last named frame.
  while (out.frames.size() > 1 && IsUnknown(out.frames.back())) out.frames.pop_back();
  if (out.frames.size() > kMaxFrames || n >= kMaxFrames + 1) {
    if (out.frames.size() > kMaxFrames) out.frames.resize(kMaxFrames);
    out.elided = true;
  }
  return out;
}

// ---- registry ----

struct ThreadSlot {
  std::atomic<uint64_t> request{0};  // the dump that asks
  std::atomic<uint64_t> answered{0};
  // Where the handler copies to, set before each request.
  std::atomic<detail::InterruptedStack*> copy{nullptr};
  detail::StackBounds bounds;
  // A copy a dump gave up waiting for: a late handler may still write to it, so it stays this
  // slot's, for its next dumps.
  detail::InterruptedStack* abandoned = nullptr;
};

struct TaskEntry {
  int64_t id = 0;
  std::string name;
  pid_t tid = 0;
  pthread_t thread{};
  ThreadSlot* slot = nullptr;
  std::atomic<const char*> state{nullptr};
  std::atomic<int64_t> since_ns{0};
  detail::CreatorInfo creator;
};

struct Registry {
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<TaskEntry>> tasks;
  std::vector<ThreadSlot*> free_slots;  // slots are never freed: a late signal may still write
  std::atomic<int64_t> next_id{2};
  std::mutex dump_mu;
  uint64_t dump_seq = 0;

  static Registry& Get() {
    static NoDestructor<Registry> r;
    return *r;
  }
};

thread_local std::atomic<ThreadSlot*> tls_slot{nullptr};

struct Registration {
  std::shared_ptr<TaskEntry> entry;
  ~Registration() {
    if (!entry) return;
    auto& reg = Registry::Get();
    std::lock_guard lock(reg.mu);
    tls_slot.store(nullptr);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    reg.tasks.erase(entry->id);
    reg.free_slots.push_back(entry->slot);
    // Exit handlers of the main thread run after its thread-locals are destroyed and may
    // still ask who is running: they must find no task, not a freed one.
    entry.reset();
  }
};
thread_local Registration tls_registration;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OnDumpSignal(int, siginfo_t*, void* uc) {
  int saved = errno;
  ThreadSlot* slot = tls_slot.load();
  if (slot) {
    uint64_t want = slot->request.load();
    detail::InterruptedStack* copy = slot->copy.load();
    if (want != 0 && copy && slot->answered.load() != want) {
      detail::CaptureInterrupted(uc, slot->bounds, *copy);
      slot->answered.store(want);
    }
  }
  errno = saved;
}

void InstallDumpHandler() {
  static std::once_flag once;
  std::call_once(once, [] { detail::InstallStackSignal(kDumpSignal, OnDumpSignal); });
}

int64_t RegisterLocked(Registry& reg, int64_t id, std::string name, detail::CreatorInfo creator) {
  auto e = std::make_shared<TaskEntry>();
  e->id = id;
  e->name = std::move(name);
  e->tid = static_cast<pid_t>(syscall(SYS_gettid));
  e->thread = pthread_self();
  e->creator = creator;
  if (reg.free_slots.empty()) {
    e->slot = new ThreadSlot();
  } else {
    e->slot = reg.free_slots.back();
    reg.free_slots.pop_back();
  }
  reg.tasks[id] = e;
  tls_registration.entry = e;
  tls_slot.store(e->slot);
  return id;
}

int64_t Register(std::string name, detail::CreatorInfo creator, int64_t id = 0) {
  InstallDumpHandler();
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mu);
  if (tls_registration.entry) {
    tls_registration.entry->name = std::move(name);
    return tls_registration.entry->id;
  }
  return RegisterLocked(reg, id ? id : reg.next_id++, std::move(name), creator);
}

// The main thread is task 1 (static initialisation runs on it).
const int64_t kMainTask = Register("main", {}, 1);

void WriteFrames(std::string& out, const Symbolized& s) {
  for (const auto& f : s.frames) {
    out += f.Func;
    out += "(...)\n\t";
    out += f.File;
    out += ':';
    out += std::to_string(f.Line);
    out += '\n';
  }
  if (s.elided) out += "...additional frames elided...\n";
}

void WriteCreator(std::string& out, const detail::CreatorInfo& c, Names names = Names::kDebugData) {
  if (names == Names::kSymbolTables) {
    // Without files the base runtime is told by its names (the tests of base aside); std::
    // holds the call plumbing.
    for (const StackFrame& f : SymbolTableFrames(c.pcs, c.n)) {
      bool runtime = f.Func.rfind("norvak::base::", 0) == 0 && f.Func.find("_Test::") == std::string::npos;
      if (IsUnknown(f) || runtime || f.Func.rfind("std::", 0) == 0) continue;
      out += "created by " + f.Func;
      if (c.task_id) out += " in task " + std::to_string(c.task_id);
      out += "\n\t?:0\n";
      return;
    }
    return;
  }
  for (int i = 0; i < c.n; ++i) {
    std::vector<StackFrame> fr;
    Symbolizer::Get().Append(c.pcs[i], fr);
    if (fr.empty()) continue;
    // The outermost of the inlined frames at a call site is the calling function.
    const StackFrame& f = fr.back();
    bool runtime = f.File.rfind("base/task", 0) == 0 || f.File.rfind("base/sync", 0) == 0 ||
                   f.File.rfind("base/context", 0) == 0 || f.File.rfind("base/process", 0) == 0 ||
                   f.File.rfind("/usr/", 0) == 0;
    if (runtime) continue;
    out += "created by " + f.Func;
    if (c.task_id) out += " in task " + std::to_string(c.task_id);
    out += "\n\t" + f.File + ":" + std::to_string(f.Line) + "\n";
    return;
  }
}

void WriteHeader(std::string& out, int64_t id, std::string_view state, int64_t since_ns) {
  out += "task " + std::to_string(id) + " [";
  out += state;
  if (since_ns) {
    int64_t minutes = (NowNs() - since_ns) / 60'000'000'000LL;
    if (minutes >= 1) out += ", " + std::to_string(minutes) + " minutes";
  }
  out += "]:\n";
}

// The frames part of a dump by the raw addresses of the stack: a program asks for the same
// few stacks over and over (one per call site), and writing them costs far more than the
// unwinding. Bounded: emptied when full.
class FramesTextCache {
 public:
  static FramesTextCache& Get(Names names) {
    // Tasks may dump stacks during exit.
    static NoDestructor<FramesTextCache> debug(Names::kDebugData), symbols(Names::kSymbolTables);
    return names == Names::kDebugData ? *debug : *symbols;
  }

  std::shared_ptr<const std::string> Text(const Pc* pcs, int n) {
    std::vector<uintptr_t> key;
    key.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) key.push_back(pcs[i].pc << 1 | (pcs[i].exact ? 1 : 0));
    {
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    auto text = std::make_shared<std::string>();
    WriteFrames(*text, Symbolize(pcs, n, false, names_));
    std::lock_guard lock(mu_);
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_.emplace(std::move(key), text);
    return text;
  }

 private:
  friend class NoDestructor<FramesTextCache>;
  explicit FramesTextCache(Names names) : names_(names) {}

  static constexpr size_t kMaxEntries = 4096;
  const Names names_;
  struct Hash {
    size_t operator()(const std::vector<uintptr_t>& v) const {
      size_t h = v.size();
      for (uintptr_t x : v) h = (h ^ x) * 0x100000001b3ULL;
      return h;
    }
  };
  std::mutex mu_;
  std::unordered_map<std::vector<uintptr_t>, std::shared_ptr<const std::string>, Hash> cache_;
};

// The calling task's "created by" lines, written once per task.
const std::string& CurrentCreatorText(Names names) {
  struct Cached {
    const TaskEntry* entry = nullptr;
    std::string text;
  };
  thread_local Cached cached[2];
  Cached& c = cached[names == Names::kDebugData ? 0 : 1];
  const TaskEntry* entry = tls_registration.entry.get();
  if (c.entry != entry) {
    c.text.clear();
    if (entry) WriteCreator(c.text, entry->creator, names);
    c.entry = entry;
  }
  return c.text;
}

__attribute__((noinline)) std::string CurrentTaskText(int skip, Names names = Names::kDebugData) {
  Pc pcs[kMaxFrames + 1];
  int n = CapturePcs(pcs, kMaxFrames + 1, skip + 1);
  auto frames = FramesTextCache::Get(names).Text(pcs, n);
  const std::string& creator = CurrentCreatorText(names);
  std::string out;
  out.reserve(32 + frames->size() + creator.size());
  WriteHeader(out, CurrentTaskID(), "running", 0);
  out += *frames;
  out += creator;
  return out;
}

}  // namespace

namespace detail {

void InstallStackSignal(int signo, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
  Pc warm[4];
  CapturePcs(warm, 4, 0);
}

CreatorInfo CaptureCreator() {
  Pc pcs[8];
  CreatorInfo info;
  info.n = CapturePcs(pcs, 8, 1);
  for (int i = 0; i < info.n; ++i) info.pcs[i] = LookupPc(pcs[i]);
  info.task_id = tls_registration.entry ? tls_registration.entry->id : 0;
  return info;
}

int64_t NewTaskID() { return Registry::Get().next_id++; }

void RegisterTask(int64_t id, std::string name, CreatorInfo creator) { Register(std::move(name), creator, id); }

std::string FormatCrashStack(void* ucontext) {
  Pc raw[kMaxFrames + 1];
  int n = CaptureInterruptedPcs(ucontext, raw, kMaxFrames + 1);
  std::string out;
  int64_t id = tls_registration.entry ? tls_registration.entry->id : 0;
  WriteHeader(out, id, "running", 0);
  WriteFrames(out, Symbolize(raw, n, true));
  return out;
}

StackBounds CurrentThreadStack() { return StackOf(pthread_self()); }

// A plain word-by-word copy: the sanitizers' memcpy would report the redzones of the live frames,
// and volatile reads keep the compiler from turning the loop into that memcpy.
__attribute__((no_sanitize("address", "undefined"))) void CopyStackWords(unsigned char* to, uintptr_t from,
                                                                            size_t len) {
  const volatile uint64_t* src = reinterpret_cast<const volatile uint64_t*>(from);
  auto* dst = reinterpret_cast<uint64_t*>(to);
  for (size_t i = 0; i < len / 8; ++i) dst[i] = src[i];
}

void CaptureInterrupted(void* ucontext, StackBounds bounds, InterruptedStack& out) {
  const auto& g = static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs;
  static constexpr int kDwarfOrder[17] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                          REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                          REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < 17; ++i) out.regs[i] = static_cast<uint64_t>(g[kDwarfOrder[i]]);
  const auto sp = static_cast<uintptr_t>(g[REG_RSP]) & ~uintptr_t{7};
  out.sp = sp;
  out.len = 0;
  if (sp < bounds.lo || sp >= bounds.hi) return;
  out.len = std::min<size_t>(bounds.hi - sp, InterruptedStack::kBytes) & ~size_t{7};
  CopyStackWords(out.stack, sp, out.len);
}

void CopyInterrupted(const InterruptedStack& from, InterruptedStack& to) {
  std::copy(std::begin(from.regs), std::end(from.regs), std::begin(to.regs));
  to.sp = from.sp;
  to.len = std::min(from.len, InterruptedStack::kBytes);
  std::memcpy(to.stack, from.stack, to.len);
}

std::string FormatInterrupted(const InterruptedStack& stack, int64_t task) {
  Pc raw[InterruptedStack::kMax];
  int n = CopyUnwinder().Unwind(stack, raw, InterruptedStack::kMax);
  std::string out;
  WriteHeader(out, task, "running", 0);
  WriteFrames(out, Symbolize(raw, n));
  return out;
}

}  // namespace detail

__attribute__((noinline)) std::vector<StackFrame> CurrentStack(int skip) {
  Pc pcs[kMaxFrames + 1];
  int n = CapturePcs(pcs, kMaxFrames + 1, skip + 1);
  return Symbolize(pcs, n).frames;
}

struct CapturedStack::State {
  std::vector<Pc> pcs;
  std::once_flag once;
  std::vector<StackFrame> frames;
};

__attribute__((noinline)) CapturedStack CaptureStack(int skip) {
  Pc pcs[kMaxFrames + 1];
  int n = CapturePcs(pcs, kMaxFrames + 1, skip + 1);
  CapturedStack out;
  out.state_ = std::make_shared<CapturedStack::State>();
  out.state_->pcs.assign(pcs, pcs + n);
  return out;
}

const std::vector<StackFrame>& CapturedStack::Frames() const {
  static const std::vector<StackFrame> none;
  if (!state_) return none;
  std::call_once(state_->once, [s = state_.get()] {
    s->frames = Symbolize(s->pcs.data(), static_cast<int>(s->pcs.size())).frames;
  });
  return state_->frames;
}

__attribute__((noinline)) std::string CurrentStackText(int skip) { return CurrentTaskText(skip + 1); }

__attribute__((noinline)) std::string CurrentStackSymbolText(int skip) {
  return CurrentTaskText(skip + 1, Names::kSymbolTables);
}

__attribute__((noinline)) std::string AllStacksText(size_t max_bytes) {
  auto& reg = Registry::Get();
  std::string out = CurrentTaskText(1);
  int64_t self = CurrentTaskID();
  struct Captured {
    int64_t id;
    const char* state;
    int64_t since_ns;
    std::vector<Pc> pcs;
    bool answered;
    detail::CreatorInfo creator;
  };
  std::vector<Captured> captured;
  CopyUnwinder unwinder;
  // Left uninitialised: a thread's copy touches only the pages its stack fills.
  std::unique_ptr<detail::InterruptedStack> copy(new detail::InterruptedStack);
  {
    // Only raw addresses under the locks; symbolising (slow the first time) comes after.
    std::lock_guard dump_lock(reg.dump_mu);
    std::lock_guard lock(reg.mu);
    for (auto& [id, e] : reg.tasks) {
      if (id == self) continue;
      ThreadSlot& slot = *e->slot;
      detail::InterruptedStack* into = slot.abandoned ? slot.abandoned : copy.get();
      // Read here, not in the handler: finding the main thread's stack reads the process's mappings.
      slot.bounds = StackOf(e->thread);
      uint64_t seq = ++reg.dump_seq;
      slot.copy.store(into);
      slot.request.store(seq);
      bool answered = false;
      if (syscall(SYS_tgkill, getpid(), e->tid, kDumpSignal) == 0) {
        // A thread that blocks the signal never answers; give up on it after a while.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!(answered = slot.answered.load() == seq) && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
      slot.request.store(0);
      if (!answered && into == copy.get()) {
        slot.abandoned = copy.release();
        copy.reset(new detail::InterruptedStack);
      }
      Captured c{id, e->state.load(), e->since_ns.load(), {}, answered, e->creator};
      if (answered) {
        Pc pcs[kMaxFrames + 1];
        c.pcs.assign(pcs, pcs + unwinder.Unwind(*into, pcs, kMaxFrames + 1));
      }
      captured.push_back(std::move(c));
    }
  }
  for (const auto& c : captured) {
    if (out.size() >= max_bytes) break;
    out += '\n';
    WriteHeader(out, c.id, c.state ? c.state : "runnable", c.state ? c.since_ns : 0);
    if (c.answered) WriteFrames(out, Symbolize(c.pcs.data(), static_cast<int>(c.pcs.size())));
    WriteCreator(out, c.creator);
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

int64_t CurrentTaskID() { return tls_registration.entry ? tls_registration.entry->id : 0; }

int64_t RegisterCurrentThread(std::string name) { return Register(std::move(name), {}); }

WaitState::WaitState(const char* state) : previous_(nullptr), previous_since_(0) {
  if (auto& e = tls_registration.entry) {
    previous_ = e->state.load();
    previous_since_ = e->since_ns.load();
    e->since_ns.store(NowNs());
    e->state.store(state);
  }
}

WaitState::~WaitState() {
  if (auto& e = tls_registration.entry) {
    e->state.store(previous_);
    e->since_ns.store(previous_since_);
  }
}

// ---- parsing ----

namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "name(args)" -> "name".
std::string FuncName(std::string_view line) { return StripArguments(std::string(line)); }

// "\tfile:123 +0x1f" -> frame file and line.
void ParseFileLine(std::string_view line, StackFrame& f) {
  line.remove_prefix(1);
  if (size_t sp = line.rfind(" +0x"); sp != std::string_view::npos) line = line.substr(0, sp);
  size_t colon = line.rfind(':');
  int64_t n = 0;
  if (colon != std::string_view::npos && ParseInt(line.substr(colon + 1), n)) {
    f.File = std::string(line.substr(0, colon));
    f.Line = n;
  } else {
    f.File = std::string(line);
  }
}

// "task 12 [chan receive, 3 minutes, locked to thread]:" (or Go's "goroutine").
bool ParseHeader(std::string_view line, TaskStack& t, bool& ancestor) {
  ancestor = false;
  if (line.substr(0, 19) == "[originating from t" || line.substr(0, 19) == "[originating from g") {
    size_t sp = line.rfind(' ');
    int64_t id = 0;
    if (sp == std::string_view::npos || line.size() < sp + 3 || !ParseInt(line.substr(sp + 1, line.size() - sp - 3), id)) {
      return false;
    }
    t.ID = id;
    ancestor = true;
    return true;
  }
  std::string_view rest;
  if (line.substr(0, 5) == "task ") {
    rest = line.substr(5);
  } else if (line.substr(0, 10) == "goroutine ") {
    rest = line.substr(10);
  } else {
    return false;
  }
  size_t open = rest.find(" [");
  if (open == std::string_view::npos || rest.substr(rest.size() >= 2 ? rest.size() - 2 : 0) != "]:") return false;
  if (!ParseInt(rest.substr(0, open), t.ID)) return false;
  std::string_view inside = rest.substr(open + 2, rest.size() - open - 4);
  bool first = true;
  while (!inside.empty()) {
    size_t comma = inside.find(", ");
    std::string_view item = inside.substr(0, comma);
    inside = comma == std::string_view::npos ? std::string_view() : inside.substr(comma + 2);
    int64_t minutes = 0;
    if (first) {
      t.State = std::string(item);
    } else if (item == "locked to thread") {
      t.LockedToThread = true;
    } else if (item.size() > 8 && item.substr(item.size() - 8) == " minutes" &&
               ParseInt(item.substr(0, item.size() - 8), minutes)) {
      t.Wait = std::chrono::minutes(minutes);
    }
    first = false;
  }
  return true;
}

}  // namespace

std::vector<TaskStack> ParseStacks(std::string_view text) {
  std::vector<TaskStack> out;
  TaskStack* cur = nullptr;  // the task (or ancestor) whose frames are being read
  std::optional<std::string> pending_func;
  bool pending_creator = false;
  StackFrame creator;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = TrimRight(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) {
      cur = nullptr;
      pending_func.reset();
      continue;
    }
    TaskStack header;
    bool ancestor = false;
    if (ParseHeader(line, header, ancestor)) {
      pending_func.reset();
      if (ancestor && !out.empty()) {
        TaskStack* owner = &out.back();
        while (owner->Ancestor) owner = owner->Ancestor.get();
        owner->Ancestor = std::make_shared<TaskStack>(std::move(header));
        cur = owner->Ancestor.get();
      } else {
        out.push_back(std::move(header));
        cur = &out.back();
      }
      continue;
    }
    if (!cur) continue;
    if (line[0] == '\t') {
      if (pending_creator) {
        ParseFileLine(line, creator);
        cur->CreatedBy = creator;
        pending_creator = false;
      } else if (pending_func) {
        StackFrame f;
        f.Func = *pending_func;
        ParseFileLine(line, f);
        cur->Stack.push_back(std::move(f));
      }
      pending_func.reset();
      continue;
    }
    pending_creator = false;
    if (line == "...additional frames elided...") {
      cur->FramesElided = true;
    } else if (line.substr(0, 11) == "created by ") {
      std::string_view fn = line.substr(11);
      for (std::string_view in : {" in task ", " in goroutine "}) {
        if (size_t at = fn.find(in); at != std::string_view::npos) fn = fn.substr(0, at);
      }
      creator = StackFrame{std::string(fn), "", 0};
      cur->CreatedBy = creator;
      pending_creator = true;
    } else {
      pending_func = FuncName(line);
    }
  }
  return out;
}

}  // namespace norvak::base
