#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/bootstrap/bootstrap.h"

#include "base/channel.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/engines/wslengine/logwriter/logwriter.h"
#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner::bootstrap {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wslprovisioner", {});
  return h;
}

base::Error withRecovery(std::string_view text, const errordef::RecoveryPtr& r) {
  return errs().WithRecovery(errs().New(text), r);
}

// What a program's watcher hands over: its first readiness line, and to the group its first
// error. The error is a member of the group served from the event loop: the first error ends the
// group; the program's end or the context's is no error.
struct Watch {
  Watch(base::ErrGroup& group, const base::Context& ctx, const logger::ComponentLogger& log, std::string_view name)
      : log_(log), name_(name), end_(group.Begin()) {
    done_ = base::EventLoop::Process().WhenDone("wsl program context", ctx, [this] {
      if (finish({})) log_.Infof("%s: context done", name_);
    });
  }
  std::shared_ptr<base::Channel<bool>> ready = std::make_shared<base::Channel<bool>>(1);
  // Later errors and readiness lines never block the reading of the output.
  void fail(base::Error e) {
    const base::Error first = e;
    if (finish(std::move(e))) log_.Errorf("%s: %v", name_, first);
  }
  void signalReady() { ready->TrySend(true); }
  // The program has ended.
  void close() { finish({}); }

 private:
  // True for the first call, which ends the member.
  bool finish(base::Error e) {
    std::function<void(base::Error)> end;
    {
      std::lock_guard lock(mu_);
      end = std::move(end_);
      end_ = nullptr;
    }
    if (!end) return false;
    end(std::move(e));
    return true;
  }
  const logger::ComponentLogger& log_;
  std::string name_;
  std::mutex mu_;
  std::function<void(base::Error)> end_;
  // Last: reset first, while what its callback uses still lives.
  base::LoopRegistration done_;
};

}  // namespace

const base::Error& ErrWSLEngineTerminatedAbruptly() {
  static const base::Error e = withRecovery("WSL engine terminated abruptly", recovery::WslAbruptStop);
  return e;
}
const base::Error& ErrWSLDataDistroDriveMissing() {
  static const base::Error e = withRecovery("WSL data distro drive is missing", recovery::WslDriveMissing);
  return e;
}
const base::Error& ErrStorewellFailedToStart() {
  static const base::Error e =
      withRecovery("storewell failed to start", recovery::WslDataDistroKeepAliveFailedToStart);
  return e;
}
const base::Error& ErrWSLVMCreationFailed() {
  static const base::Error e = withRecovery("WSL VM creation failed", recovery::WslVmCreationFailed);
  return e;
}

base::Error bootstrap(const base::Context& parent, const std::shared_ptr<windows::wsl::wslexec::WSLExec>& wsl,
                      const std::string& distro, const KindlingPaths& paths, const std::vector<std::string>& extraArgs,
                      base::ErrGroup& group) {
  auto [ctx, span] = telemetry::NamedSpan(parent, "wslEngine.bootstrap");
  struct EndSpan {
    telemetry::Span& s;
    ~EndSpan() { s.End(); }
  } endSpan{span};
  static const logger::ComponentLogger log = logger::Component("wslprovisioner");

  auto images = paths();
  if (!images.ok()) return errs().Wrap(images.error(), "getting kindling paths");
  std::vector<std::string> args = {"-d", distro, "-u", "root", "-e", "kindling", "run", "--base-image",
                                   images->first, "--cli-iso", images->second};
  if (std::string tp = telemetry::MarshalToTraceParent(ctx); !tp.empty()) {
    args.push_back("--trace-context");
    args.push_back(tp);
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());

  auto watch = std::make_shared<Watch>(group, ctx, log, "Kindling");
  auto scanner = logwriter::NewLogWriterWithScanner("Kindling", [watch](const std::string& line) {
    if (base::Contains(line, "Error creating 000-metadata") || base::Contains(line, "Error creating 002-bridge") ||
        base::Contains(line, "OCI runtime create failed")) {
      watch->fail(errs().Errorf("error spotted in kindling log: %q", line));
    }
    if (base::Contains(line, "0x80070032")) watch->fail(ErrWSLVMCreationFailed());
    if (base::Contains(line, "][F] ")) watch->fail(errs().Errorf("error spotted in kindling log: %q", line));
    if (base::Contains(line, "pre-bootstrap complete")) watch->signalReady();
  });
  std::shared_ptr<windows::wsl::wslexec::WSLCommand> cmd = wsl->CommandContext(ctx, args);
  cmd->WithStdout(scanner).WithStderr(scanner);
  // Left to itself for a moment when the context ends, then killed.
  cmd->WithCommandCancelFunc([] { return base::Error(); }).WithWaitDelay(std::chrono::seconds(2));
  std::vector<std::string> line = {cmd->GetPath()};
  for (size_t i = 1; i < cmd->GetArgs().size(); i++) line.push_back(cmd->GetArgs()[i]);
  log.Infof("Kindling: running 'wsl %s'", base::Join(line, " "));
  if (auto err = cmd->Start()) {
    watch->close();
    return errs().Wrap(err, "starting kindling");
  }

  // The group's member from the loop: kindling runs for the engine's whole life. The wait owns
  // the command until kindling has ended, which the group's end brings about.
  log.Info("Kindling: waiting");
  cmd->WaitAsync([ctx = ctx, cmd, scanner, watch, end = group.Begin()](base::Error err) {
    scanner->Close().IgnoreError();
    base::Error result;
    if (err && !ctx.IsDone()) {
      result = errs().Wrap(err, "running kindling");
      log.Errorf("Kindling: %v", result);
    } else if (err) {
      log.Warnf("Kindling: exited with %v after context done: %v", err, ctx.Err());
    } else {
      log.Info("Kindling: wait done no error");
    }
    watch->close();
    end(result);
  });

  // A readiness already signalled wins over a context that ended a moment after it.
  if (!watch->ready->TryRecv() && !watch->ready->Recv(ctx)) {
    log.Infof("Kindling: context done while waiting for distroproxy: %v", ctx.Err());
    return ctx.Err();
  }
  return {};
}

base::Error keepalive(const base::Context& ctx, const std::shared_ptr<windows::wsl::wslexec::WSLExec>& wsl,
                      const std::string& distro, base::ErrGroup& group, base::Duration timeout,
                      const PathExists& exists, base::Duration tick) {
  static const logger::ComponentLogger log = logger::Component("wslprovisioner");
  auto watch = std::make_shared<Watch>(group, ctx, log, "Storewell");
  auto scanner = logwriter::NewLogWriterWithScanner("Storewell", [watch](const std::string& line) {
    if (base::Contains(line, "waiting for signal")) watch->signalReady();
    if (base::Contains(line, "ERROR_FILE_NOT_FOUND") || base::Contains(line, "ERROR_PATH_NOT_FOUND") ||
        base::Contains(line, "The system cannot find the file specified")) {
      watch->fail(ErrWSLDataDistroDriveMissing());
    }
    if (base::Contains(line, "0x80070032")) watch->fail(ErrWSLVMCreationFailed());
  });
  std::shared_ptr<windows::wsl::wslexec::WSLCommand> cmd = wsl->CommandContext(ctx, {"-d", distro, "-e", "/storewell"});
  cmd->WithStdout(scanner).WithStderr(scanner);
  if (cmd->Start()) {
    scanner->Close().IgnoreError();
    watch->close();
    return errs().Wrapf(ErrStorewellFailedToStart(), "%q", distro);
  }

  // As kindling's: storewell keeps the data distribution up for the engine's whole life.
  cmd->WaitAsync([ctx, cmd, scanner, watch, distro, end = group.Begin()](base::Error err) {
    scanner->Close().IgnoreError();
    watch->close();
    if (ctx.IsDone() || !err) {
      log.Info("Storewell: done");
      return end({});
    }
    end(errs().Wrapf(ErrWSLEngineTerminatedAbruptly(), "running storewell in %q", distro));
  });

  // The readiness task's outcome for the caller.
  auto outcome = std::make_shared<base::Channel<base::Error>>(1);
  group.Go([ctx, watch, outcome, timeout, tick, exists, distro]() -> base::Error {
    const base::Time overallEnd = base::Now() + timeout;
    const std::string mounts = "\\\\wsl$\\" + distro + "\\mnt\\wsl\\" + distro;
    for (int attempt = 0; attempt < 5; attempt++) {
      // The first of: the tick, the overall timer, the readiness line, the context's end.
      auto [waitCtx, waitCancel] = base::WithDeadline(ctx, std::min(base::Now() + tick, overallEnd));
      base::ScopedCancel releaseWait(waitCancel);
      enum { kTick, kOverall, kReady, kDone } what = kTick;
      base::Select(waitCtx, {base::SelectCase::Recv<bool>(*watch->ready, [&](std::optional<bool>) { what = kReady; })});
      if (what != kReady) {
        if (ctx.IsDone()) what = kDone;
        else if (base::Now() >= overallEnd) what = kOverall;
      }
      if (what == kTick && exists(mounts)) {
        log.Info("Storewell: bind mounts are ready");
        outcome->TrySend({});
        return {};
      }
      if (what == kReady) {
        log.Info("Storewell: ready");
        outcome->TrySend({});
        return {};
      }
      if (what == kDone) {
        log.Info("Storewell: context done");
        outcome->TrySend({});
        return {};
      }
      if (what == kOverall) {
        outcome->TrySend({});  // the caller goes on; the group hears of it
        log.Info("Storewell: timeout");
        return ErrStorewellFailedToStart();
      }
    }
    base::Error err = errs().Wrap(ErrStorewellFailedToStart(), "waiting for storewell to be ready");
    outcome->TrySend(err);
    return err;
  });
  return outcome->Recv().value_or(base::Error());
}

}  // namespace norvak::corehost::engines::wslengine::wslprovisioner::bootstrap
