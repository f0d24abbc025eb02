#include "common/cmd/corehost/internal/procsignal/procsignal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/loop.h"

namespace norvak::corehost::procsignal {

struct Watch::State {
  int signals = -1;
  std::atomic<int> received{0};
  base::CancelFunc cancel;
  base::LoopRegistration watch;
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
  state_->signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (state_->signals < 0) return;  // no watch: the context only ends with its parent
  // Waiting for a signal holds no thread: the loop reads it once it has come. The state is
  // the watch's own, which outlives the registration.
  State* st = state_.get();
  state_->watch = base::EventLoop::Process().WatchFd(
      "signals", st->signals, base::kLoopReadable, [st, onSignal = std::move(onSignal)](uint32_t) {
        signalfd_siginfo info{};
        if (read(st->signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
        // The first signal ends the stage; a later one only finds it ended.
        if (st->received.exchange(static_cast<int>(info.ssi_signo)) != 0) return;
        if (onSignal) onSignal(static_cast<int>(info.ssi_signo));
        st->cancel();
      });
}

Watch::~Watch() {
  state_->watch.Reset();  // before the descriptor closes
  if (state_->signals >= 0) close(state_->signals);
  state_->cancel();
}

int Watch::received() const { return state_->received.load(); }

}  // namespace norvak::corehost::procsignal
