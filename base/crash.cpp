#include "base/crash.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "base/panic.h"
#include "base/stack.h"

namespace norvak::base {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void WriteAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteStr(const char* s) { WriteAll(s, strlen(s)); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

void RestoreDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void OnFatalSignal(int sig, siginfo_t*, void* uc) {
  // A second fault while reporting must not loop: from here on the default action applies.
  for (int s : kFatalSignals) RestoreDefault(s);
  WriteStr("fatal error: ");
  WriteStr(SignalName(sig));
  WriteStr("\n\n");
  // Symbolising allocates, and the first stack symbolised in the process loads the symbol
  // tables (they are not loaded at start: that was most of a start's time and memory). As a
  // crash report that is an accepted risk: the header is out.
  std::string stack = detail::FormatCrashStack(uc);
  WriteAll(stack.data(), stack.size());
  // Re-raise with the default action so that the exit status shows the signal.
  raise(sig);
}

void OnTerminate() {
  for (int s : kFatalSignals) RestoreDefault(s);
  if (std::exception_ptr ep = std::current_exception()) {
    Panic p = [&] {
      try {
        std::rethrow_exception(ep);
      } catch (...) {
        return CurrentExceptionAsPanic();
      }
    }();
    std::string text = "panic: " + p.Message() + "\n\n" + p.stack();
    WriteAll(text.data(), text.size());
  } else {
    WriteStr("fatal error: terminate called without an active exception\n\n");
    std::string stack = detail::FormatCrashStack(nullptr);
    WriteAll(stack.data(), stack.size());
  }
  abort();
}

std::atomic<bool> installed{false};

constexpr size_t kAltStackSize = 64 * 1024;

struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (!mem) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    free(mem);
  }
};
thread_local AltStack alt_stack;

}  // namespace

void detail::UseCrashStack() {
  if (!installed || alt_stack.mem) return;
  stack_t ss{};
  ss.ss_size = kAltStackSize;
  ss.ss_sp = malloc(ss.ss_size);
  if (!ss.ss_sp) return;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(ss.ss_sp);
    return;
  }
  alt_stack.mem = ss.ss_sp;
}

void InstallCrashHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    installed = true;
    // The alternate stack lets a stack overflow be reported.
    detail::UseCrashStack();
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = OnFatalSignal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
    std::set_terminate(OnTerminate);
  });
}

}  // namespace norvak::base
