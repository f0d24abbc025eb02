/*
 * Runs the llama.cpp server as a child process and reports its end through a callback. Run finds
 * the weights and the program, clears the old socket file, starts the child with both output
 * streams on one pipe and leaves the rest to event loop watches. Output is logged line by line;
 * the end of the context sends SIGINT, then SIGKILL after the grace period. The exit wait leads to
 * exited, which drops the watches and calls done. That wait's callback owns the process object,
 * while the other callbacks hold it weakly.
 */
#include "common/pkg/inference/backends/llamacpp/llamacpp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "base/format.h"
#include "base/loop.h"
#include "base/process.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

extern char** environ;

namespace norvak::inference::backends::llamacpp {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("inference-llama.cpp");
  return l;
}

const logger::ComponentLogger& serverLog() {
  static const logger::ComponentLogger l = logger::MakeFileOnly("", "inference-llama.cpp");
  return l;
}

// One server process: its exit, its output and its stop are watched on the event loop.
struct process : std::enable_shared_from_this<process> {
  base::Command cmd;
  int out = -1;
  std::string partial;
  base::Context ctx;
  RunDone done;
  std::mutex mu;  // guards the output buffer, the kill timer, the exit watch and exitedAlready
  bool exitedAlready = false;
  base::LoopRegistration outputWatch, stopWatch, killTimer;
  base::ChildWait exitWatch;

  process(std::string path, std::vector<std::string> args) : cmd(std::move(path), std::move(args)) {}
  ~process() {
    if (out >= 0) ::close(out);
  }

  // Drains the pipe, logs each full line and keeps the unfinished tail in partial for the next
  // call: after "ab\ncd", "ab" is logged and "cd" waits. The caller holds mu, and the descriptor
  // must be non-blocking, or a quiet server would block the loop here.
  void readOutput() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      serverLog().Info(partial.substr(0, nl));
    }
  }

  void exited(base::Error result) {
    // Keeps the object alive to the end of this method, as releasing the exit wait may drop the
    // other reference.
    std::shared_ptr<process> self = shared_from_this();
    {
      std::lock_guard<std::mutex> g(mu);
      if (out >= 0) {
        // Output written just before the exit may still be in the pipe, so it is drained once
        // more; a last line without a newline is logged too.
        readOutput();
        if (!partial.empty()) serverLog().Info(partial);
      }
    }
    // Each watch is dropped from the callback that may be this one: it then never runs again.
    (void)outputWatch.Reset();
    (void)stopWatch.Reset();
    {
      std::lock_guard<std::mutex> g(mu);
      // Set under mu together with dropping the timer: a stop callback that gets the lock later
      // sees the flag and neither signals nor arms a new timer.
      exitedAlready = true;
      (void)killTimer.Reset();
    }
    base::Error err;
    // Once the context is done, any exit status counts as a normal stop; with a live context only
    // a failed result becomes an error.
    if (!ctx.IsDone() && result) err = base::Errorf("llama.cpp terminated unexpectedly: %w", result);
    auto d = std::move(done);
    d(err);
    base::ChildWait own;
    {
      std::lock_guard<std::mutex> g(mu);
      own = std::move(exitWatch);
    }
    own.Reset();  // this very wait: it just lets go
  }
};

class backend : public Backend {
 public:
  backend(std::shared_ptr<models::Manager> mm, Options o) : mm_(std::move(mm)), o_(std::move(o)) {}

  std::string Name() const override { return kName; }

  base::Error Install(const base::Context&) override {
    auto path = program();
    if (!path.ok()) return path.error();
    // Installing only checks that the program is there and executable; errno tells which of the
    // two failed.
    if (::access(path->c_str(), X_OK) != 0) {
      return base::Errorf("llama.cpp server program %s is not installed: %w", *path, base::Errno(errno));
    }
    return {};
  }

  void Run(const base::Context& ctx, const std::string& socket, const std::string& model, BackendMode mode,
           RunDone done) override {
    // With modelPath set the manager is not touched, so it may then be null.
    auto weights = o_.modelPath ? o_.modelPath(model) : mm_->GetModelPath(model);
    if (!weights.ok()) return done(base::Errorf("failed to get model path: %w", weights.error()));
    log().Infof("Model path: %s", *weights);
    // A socket file left by an earlier run would keep a new server from binding to the path. A
    // missing file is the normal case, and other failures are only logged.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
      log().Warnf("failed to remove socket file %s: %v", socket, base::Errno(errno));
      log().Warn("llama.cpp may not be able to start");
    }
    auto path = program();
    if (!path.ok()) return done(base::Errorf("failed to get llama.cpp path: %w", path.error()));
    auto p = std::make_shared<process>(*path, Arguments(*weights, mode));
    std::vector<std::string> env;
    // This process's own variables are copied first, so that the child gets them along with the
    // socket path.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ND_INF_UDS=" + socket);
    p->cmd.Env = std::move(env);
    int fds[2];
    // Close-on-exec keeps the pipe ends from leaking into other children, where a stray write end
    // would hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return done(base::Errorf("unable to start llama.cpp: %w", base::Errno(errno)));
    p->cmd.Stdout = base::Stdio::Fd(fds[1]);
    p->cmd.Stderr = base::Stdio::Fd(fds[1]);
    base::Error started = p->cmd.Start();
    ::close(fds[1]);
    // Stored before the start is checked, so the destructor closes the read end on failure as
    // well.
    p->out = fds[0];
    if (started) return done(base::Errorf("unable to start llama.cpp: %w", started));
    ::fcntl(p->out, F_SETFL, O_NONBLOCK);
    // Both must be set before the exit wait is registered, because exited uses them and a
    // short-lived child may end at once.
    p->ctx = ctx;
    p->done = std::move(done);
    auto& loop = base::EventLoop::Process();
    // The process stores these registrations, so a strong pointer in their callbacks would form a
    // cycle and keep it alive.
    std::weak_ptr<process> weak = p;
    p->outputWatch = loop.WatchFd("llama.cpp output", p->out, base::kLoopReadable, [weak](uint32_t) {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> g(s->mu);
        s->readOutput();
      }
    });
    // Signals reach the server only until it is reaped: its pid may name another process after.
    p->stopWatch = loop.WhenDone("llama.cpp stop", ctx, [weak, grace = o_.stopGrace] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard<std::mutex> g(s->mu);
      if (s->exitedAlready) return;
      s->cmd.Signal(SIGINT).IgnoreError();  // it has just ended: nothing left to stop
      s->killTimer = base::EventLoop::Process().After("llama.cpp kill", grace, [weak] {
        if (auto k = weak.lock()) k->cmd.Signal(SIGKILL).IgnoreError();  // ended meanwhile
      });
    });
    // The exit watch holds the process until it has been reaped; stored before its callback
    // may take it.
    std::lock_guard<std::mutex> g(p->mu);
    p->exitWatch = p->cmd.WaitAsync("llama.cpp exit", [p](base::Error result) { p->exited(std::move(result)); });
  }

 private:
  base::Result<std::string> program() const {
    if (!o_.binDir.empty()) return o_.binDir + "/" + kProgram;
    auto bin = paths::InstallPaths().BinResourcesPath();
    if (!bin.ok()) return base::Errorf("failed to get llama.cpp path: %w", bin.error());
    return *bin + "/" + kProgram;
  }

  std::shared_ptr<models::Manager> mm_;
  Options o_;
};

}  // namespace

std::vector<std::string> Arguments(const std::string& weights, BackendMode mode) {
  std::vector<std::string> args{"--model", weights, "--jinja"};
  if (mode == BackendMode::Embedding) args.push_back("--embeddings");
  return args;
}

std::shared_ptr<Backend> New(std::shared_ptr<models::Manager> modelManager, Options o) {
  return std::make_shared<backend>(std::move(modelManager), std::move(o));
}

}  // namespace norvak::inference::backends::llamacpp
