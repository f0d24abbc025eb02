#include "common/cmd/corehost/internal/procsignal/procsignal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/task.h"

namespace norvak::corehost::procsignal {

struct Watch::State {
  int signals = -1;
  std::atomic<int> received{0};
  base::CancelFunc cancel;
  base::CancelFunc stop;
  base::Task task;
};

const void* StageKey() {
  static const char key = 0;
  return &key;
}

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watch::Watch(const base::Context& parent, const char* stage, std::function<void(int)> onSignal)
    : state_(std::make_shared<State>()) {
  BlockStopSignals();
  sigset_t set = stopSignals();
  auto [ctx, cancel] = base::WithCancel(base::WithValue(parent, StageKey(), std::string(stage)));
  ctx_ = ctx;
  state_->cancel = cancel;
  state_->signals = signalfd(-1, &set, SFD_CLOEXEC);
  auto [stop_ctx, stop] = base::WithCancel(base::Context::Background());
  state_->stop = stop;
  if (state_->signals < 0) return;  // no watch: the context only ends with its parent
  state_->task = base::Task("signals", [state = state_, stop_ctx = stop_ctx, onSignal = std::move(onSignal)] {
    pollfd fds[2] = {{state->signals, POLLIN, 0}, {stop_ctx.DoneFd(), POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (read(state->signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        state->received.store(static_cast<int>(info.ssi_signo));
        if (onSignal) onSignal(static_cast<int>(info.ssi_signo));
        state->cancel();
        return;
      }
    }
  });
}

Watch::~Watch() {
  state_->stop();
  if (state_->task.Joinable()) state_->task.Join();
  if (state_->signals >= 0) close(state_->signals);
  state_->cancel();
}

int Watch::received() const { return state_->received.load(); }

}  // namespace norvak::corehost::procsignal
