// Internal to base (included by its .cpp files only): how the signals that capture a thread's
// stack are installed.
#pragma once

#include <signal.h>

namespace norvak::base::detail {

// Installs `handler` for `signo`: with its siginfo and context, system calls restarted, nothing
// else masked; and warms the unwinder outside any handler, whose first use allocates. Callers
// install each signal once.
void InstallStackSignal(int signo, void (*handler)(int, siginfo_t*, void*));

}  // namespace norvak::base::detail
