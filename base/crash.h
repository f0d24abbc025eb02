// Crash reporting on standard error, in the form crash detectors look for:
//   "fatal error: <signal>" then the stack, for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
//   (the signal is then re-raised with its default action, so the exit status shows it);
//   "panic: <message>" then the panic's stack, for a Panic nobody caught.
#pragma once

namespace norvak::base {

// Installs the signal handlers (on an alternate signal stack) and the terminate handler.
// Idempotent; call early in main.
void InstallCrashHandler();

namespace detail {
// Gives the calling thread an alternate signal stack (kept until it exits) once the crash
// handler is installed, so that its stack overflows are reported too. Tasks call it.
void UseCrashStack();
}  // namespace detail

}  // namespace norvak::base
