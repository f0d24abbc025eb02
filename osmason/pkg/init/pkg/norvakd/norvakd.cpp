#include "osmason/pkg/init/pkg/norvakd/norvakd.h"

#include "osmason/pkg/common/backendclient/backendclient.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>

#include "base/channel.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/logger/logger.h"

extern char** environ;

namespace norvak::osmason::init::norvakd {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("norvakd"));
  return *log;
}

// What the watchers report first: the daemon's exit or the answer of its API.
struct Outcome {
  enum Kind { kExited, kReady } kind;
  base::Error err;
};

// The daemon's exit, awaited by several parties at once.
class Exit {
 public:
  void Set() {
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_all();
  }
  bool Done() {
    std::lock_guard lock(m_);
    return done_;
  }
  bool WaitFor(base::Duration d) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [this] { return done_; });
  }
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return done_; });
  }
  // Sends sig unless the daemon has already been reaped (its pid may then be another's).
  base::Error Signal(pid_t pid, int sig) {
    std::lock_guard lock(m_);
    if (done_) return {};
    if (::kill(pid, sig) != 0) return base::Errno(errno);
    return {};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

std::string RedactedEnvironment(const std::vector<std::string>& env) {
  std::string out;
  for (const auto& e : env) {
    if (!out.empty()) out += ' ';
    auto eq = e.find('=');
    out += eq == std::string::npos ? e : e.substr(0, eq) + "=<redacted>";
  }
  return out;
}

bool Norvakd::Stop() {
  std::function<void()> stop;
  {
    std::lock_guard lock(m_);
    stop = stop_;
  }
  if (!stop) {
    // A stop that comes before the run keeps the daemon from being launched at all.
    std::lock_guard lock(m_);
    stopped_before_run_ = true;
    return false;
  }
  stop();
  return true;
}

void Norvakd::Run(const base::Context& ctx, std::function<void()> before_stop, std::function<void()> after_stop,
                  std::vector<int> files) {
  auto [rctx, rcancel] = base::WithCancel(ctx);
  auto finished = std::make_shared<Exit>();
  {
    std::lock_guard lock(m_);
    if (stopped_before_run_) {
      Log().Info("norvakd was stopped before it started");
      return;
    }
    stop_ = [cancel = rcancel, finished] {
      cancel();
      finished->Wait();
    };
  }
  // The backend hears of the start while the daemon is made ready: its answer is no step of
  // the start. Every later state waits for that first one, so the backend sees them in order.
  base::Task announced;
  auto post = [this, &announced](const char* status, const std::string& text) {
    announced.Join();
    Log().Info(text);
    if (cfg_.post) cfg_.post(status, text);
  };
  auto failed = [&](const base::Error& err) {
    Log().Errorf("norvakd failed to start: %v", err);
    post(kFailedToStart, "norvakd failed to start");
    rctx.Wait();
    finished->Set();
  };

  announced = base::Task("norvakd starting", [this] {
    Log().Info("starting norvakd");
    if (cfg_.post) cfg_.post(kStarting, "starting norvakd");
  });
  // The host's address is a name look-up through the host and needs nothing the preparation
  // makes ready: it is asked for while containerd comes up, not after.
  std::optional<decltype(cfg_.command(rctx))> command;
  {
    base::Task computed("norvakd command", [&] { command = cfg_.command(rctx); });
    base::Error prepared = cfg_.prepare ? cfg_.prepare(rctx) : base::Error();
    computed.Join();
    if (prepared) return failed(prepared);
  }
  if (!*command) return failed(base::Wrap(command->error(), "launching norvakd"));
  auto& [argv, extra] = **command;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());

  // An argument vector, never a shell: nothing in the settings can change what runs. The
  // daemon is exec'd directly, so LISTEN_PID names its own pid.
  base::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.Env = env;
  cmd.ExtraFiles = files;
  cmd.ListenFds = true;
  cmd.Stdout = cfg_.log_fd >= 0 ? base::Stdio::Fd(cfg_.log_fd) : base::Stdio::Inherit();
  cmd.Stderr = cmd.Stdout;
  std::string line = base::Join(argv, " ");
  Log().Infof("starting %s with environment %s", line, RedactedEnvironment(env));
  if (auto err = cmd.Start()) return failed(base::Wrap(base::Errorf("running %q: %w", line, err), "launching norvakd"));
  pid_t pid = cmd.Pid();
  if (cfg_.placed) {
    if (auto err = cfg_.placed(pid)) {
      Log().Warn("unable to add norvakd to cgroup: the registry allow-list policy will be disabled");
    }
  }

  auto [pctx, pcancel] = base::WithCancel(rctx);
  base::Channel<Outcome> outcomes(2);
  auto exited = std::make_shared<Exit>();
  base::Error exit_err;
  base::Task exit_watch("norvakd exit", [&] {
    exit_err = cmd.Wait();
    exited->Set();
    outcomes.TrySend({Outcome::kExited, exit_err});
  });
  base::Task ready_watch("norvakd readiness", [&] {
    base::Error err = cfg_.ready ? cfg_.ready(pctx) : base::Error();
    if (err) err = base::Errorf("unable to wait for the norvak API on %s: %v", kRawAPI, err);
    outcomes.TrySend({Outcome::kReady, err});
  });

  // Report every state the daemon reaches by itself until a stop is asked for: a daemon
  // that dies after it ran is as much news as one that never answered.
  bool running = false, gone = false;
  while (!gone) {
    auto o = outcomes.Recv(rctx);
    if (!o) break;
    if (o->kind == Outcome::kExited) {
      gone = true;
      if (exit_err) Log().Warnf("norvakd exited: %v", exit_err);
      post(kStopped, "norvakd exited");
    } else if (!o->err && !running) {
      running = true;
      post(kRunning, "norvakd is running");
    } else if (o->err && !rctx.IsDone()) {
      Log().Errorf("norvakd readiness failed: %v", o->err);
      post(kFailedToStart, "norvakd failed to start");
    }
  }
  rctx.Wait();
  pcancel();
  if (!exited->Done()) {
    post(kStopping, "norvakd is stopping");
    if (before_stop) before_stop();
    auto start = base::Now();
    Log().Info("sending SIGTERM to norvakd");
    if (auto err = exited->Signal(pid, SIGTERM)) {
      Log().Errorf("sending SIGTERM to norvakd: %v", err);
    } else if (exited->WaitFor(cfg_.grace)) {
      auto took = base::Now() - start;
      if (took >= cfg_.slow_stop) Log().Errorf("It took too long to stop norvakd: %v", base::FormatDuration(took));
    } else {
      Log().Info("sending SIGKILL to norvakd");
      if (auto err = exited->Signal(pid, SIGKILL)) Log().Errorf("sending SIGKILL to norvakd: %v", err);
    }
    exited->Wait();
    if (after_stop) after_stop();
  }
  exit_watch.Join();
  ready_watch.Join();
  announced.Join();
  finished->Set();
}

PostState BackendPoster(const std::string& backend_socket) {
  std::shared_ptr<backend::Client> client = common::backendclient::New("lifecycle-server", backend_socket);
  return [client](const std::string& status, const std::string& text) {
    backend::events::Event ev;
    ev.Content = text;
    ev.Norvak = status;
    ev.Source = kEventSource;
    if (auto err = client->PushEvent(base::Context::Background(), ev)) {
      Log().Warnf("unable to send %s norvakd state to backend: %v", status, err);
    }
  };
}

}  // namespace norvak::osmason::init::norvakd
