/*
 * Delivers process signals to subscribed queues by way of a pipe, and maps signal names to
 * numbers. CatchAll starts the reading task once and installs the handlers with the first queue;
 * StopCatch restores the earlier handlers with the last. The handler just writes a byte, and the
 * task does the locking and sending that a signal handler must not do.
 */
#include "engineclient/signal/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"
#include "base/task.h"

namespace norvak::engineclient::signal {
namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// One handler for the process writes each signal's number into a pipe; a task of the process
// reads it and hands the number to every queue subscribed then.
struct dispatcher {
  std::mutex mu;
  std::vector<Queue> queues;
  int fds[2] = {-1, -1};
  bool started = false;
  struct sigaction previous[std::size(kCaught)]{};
};
dispatcher& d() {
  static base::NoDestructor<dispatcher> x;
  return *x;
}
int writeFd = -1;

// Runs in signal context, so it makes no call but write and puts errno back for the interrupted
// code.
void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (writeFd >= 0) (void)!write(writeFd, &b, 1);
  errno = saved;
}

void startLocked() {
  if (d().started) return;
  if (pipe2(d().fds, O_CLOEXEC) != 0) return;
  // A full pipe then loses the byte instead of blocking the interrupted thread.
  fcntl(d().fds[1], F_SETFL, O_NONBLOCK);
  writeFd = d().fds[1];
  base::ProcessTasks().Go("signal-dispatch", [readFd = d().fds[0]](const base::Context& ctx) {
    // The read below blocks, so cancellation sends a 0, which is no signal number, to make the
    // loop check ctx again.
    auto wake = base::AfterFunc(ctx, [] { onSignal(0); });
    unsigned char b;
    while (!ctx.IsDone()) {
      const ssize_t n = read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (b == 0) continue;
      // Sending under the lock means a queue that StopCatch has removed gets nothing after it is
      // closed.
      std::lock_guard lock(d().mu);
      for (const Queue& q : d().queues) q->TrySend(b);
    }
  });
  d().started = true;
}

void installHandlersLocked(bool on) {
  for (size_t i = 0; i < std::size(kCaught); ++i) {
    if (on) {
      struct sigaction sa{};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(kCaught[i], &sa, &d().previous[i]);
    } else {
      sigaction(kCaught[i], &d().previous[i], nullptr);
    }
  }
}

}  // namespace

const std::map<std::string, int>& SignalMap() {
  static const base::NoDestructor<std::map<std::string, int>> m(std::map<std::string, int>{
      {"ABRT", 6},  {"ALRM", 14}, {"BUS", 7},     {"FPE", 8},   {"HUP", 1},   {"ILL", 4},     {"INT", 2},
      {"KILL", 9},  {"PIPE", 13}, {"QUIT", 3},    {"SEGV", 11}, {"TERM", 15}, {"TRAP", 5},    {"CHLD", 17},
      {"CLD", 17},  {"CONT", 18}, {"IO", 29},     {"IOT", 6},   {"POLL", 29}, {"PROF", 27},   {"PWR", 30},
      {"STKFLT", 16}, {"STOP", 19}, {"SYS", 31},  {"TSTP", 20}, {"TTIN", 21}, {"TTOU", 22},   {"URG", 23},
      {"USR1", 10}, {"USR2", 12}, {"VTALRM", 26}, {"WINCH", 28}, {"XCPU", 24}, {"XFSZ", 25}});
  return *m;
}

const std::map<std::string, int>& LinuxSignalMap() {
  static const base::NoDestructor<std::map<std::string, int>> m([] {
    std::map<std::string, int> all = SignalMap();
    all["RTMIN"] = 34;
    // This half ends at 34 + 15 = 49 and the next begins at 64 - 14 = 50, so no number is left
    // out.
    for (int i = 1; i <= 15; ++i) all["RTMIN+" + std::to_string(i)] = 34 + i;
    for (int i = 14; i >= 1; --i) all["RTMAX-" + std::to_string(i)] = 64 - i;
    all["RTMAX"] = 64;
    return all;
  }());
  return *m;
}

std::optional<std::string> NameOf(int number) {
  // The map is sorted, so a shared number gives its alphabetically first name: 6 is "ABRT", not
  // "IOT".
  for (const auto& [name, n] : SignalMap()) {
    if (n == number) return name;
  }
  return std::nullopt;
}

void CatchAll(const Queue& queue) {
  std::lock_guard lock(d().mu);
  startLocked();
  // Installing again for a second queue would save onSignal itself as the earlier handler.
  if (d().queues.empty()) installHandlersLocked(true);
  d().queues.push_back(queue);
}

void StopCatch(const Queue& queue) {
  {
    std::lock_guard lock(d().mu);
    auto& qs = d().queues;
    const size_t before = qs.size();
    qs.erase(std::remove(qs.begin(), qs.end(), queue), qs.end());
    // The count from before keeps a call with no subscriptions from restoring handlers again.
    if (before > 0 && qs.empty()) installHandlersLocked(false);
  }
  queue->Close();
}

}  // namespace norvak::engineclient::signal
