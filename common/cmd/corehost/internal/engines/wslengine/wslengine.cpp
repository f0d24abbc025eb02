#include "common/cmd/corehost/internal/engines/wslengine/wslengine.h"

#include <functional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/localvm/localvm.h"

namespace norvak::corehost::engines::wslengine {
namespace {

namespace wslexec = windows::wsl::wslexec;

constexpr const char* kSocketName = "engine.sock";
constexpr const char* kTunnelryDataSocket = "tunnelry-data.sock";
constexpr size_t kKeptOutput = 16 * 1024;
constexpr const char* kStartedLine = "engine service starting";

// A word the shell reads as it stands.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The engine service inside the distribution. Its configuration and run state live in the
// VM's own /run; images and containers under /var/lib, which persists with the distribution.
// vfs storage: the distribution's root is an overlay, on which the engine's overlay storage
// refuses to work. The bridge network and its rules stay in the VM's network namespace.
// The ports' forwarder, when there is one, runs beside the engine and ends with the VM; a
// distribution whose image lacks it fails the start with its name (no published port would
// ever answer).
// The distribution's /mnt, where WSL mounts the host's drives, is shared with the engine at
// /run/desktop/mnt: host folders of bind mounts are found under /run/desktop/mnt/host.
std::string engineScript(const Options& o) {
  const std::string sockets = platform::localvm::kVMSocketDir;
  std::string script = R"(set -e
mkdir -p /run/norvak-engine /var/lib/norvak-engine
cat > /run/norvak-engine/containers.conf <<'CONF'
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
[network]
network_backend = "cni"
CONF
export CONTAINERS_CONF=/run/norvak-engine/containers.conf
if [ -d /mnt ] && ! mountpoint -q /run/desktop/mnt; then
  mountpoint -q /mnt || mount --rbind /mnt /mnt
  mount --make-rshared /mnt
  mkdir -p /run/desktop/mnt
  mount --rbind /mnt /run/desktop/mnt
  mount --make-rshared /run/desktop/mnt
fi
)";
  if (!o.PortsForwarder.empty()) {
    const std::string name = o.PortsForwarder.substr(o.PortsForwarder.rfind('/') + 1);
    script += "if [ ! -x " + shellQuote(o.PortsForwarder) + " ]; then\n  echo " +
              shellQuote(name + " is missing from the distribution: " + o.PortsForwarder) + " >&2\n  exit 127\nfi\n";
    script += shellQuote(o.PortsForwarder) + " " + shellQuote(sockets + "/" + kTunnelryDataSocket) +
              " </dev/null >/run/norvak-engine/tunnelry-forwarder.log 2>&1 &\n";
  }
  script += "echo engine service starting\nrm -f " + sockets + "/" + kSocketName + "\n";
  script += "exec podman --root /var/lib/norvak-engine/root --runroot /run/norvak-engine/runroot \\\n"
            "  --tmpdir /run/norvak-engine/tmp --storage-driver vfs \\\n"
            "  system service --time=0 unix://" + sockets + "/" + kSocketName + "\n";
  return script;
}

// Keeps the last bytes a command wrote, for its error.
class tailWriter : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    std::function<void()> fire;
    {
      std::lock_guard l(m_);
      for (char c : p) {
        if (c != '\n') {
          if (current_.size() < kKeptOutput) current_ += c;
          continue;
        }
        if (onLine_ && base::TrimSpace(current_) == line_) fire = std::exchange(onLine_, nullptr);
        current_.clear();
      }
      text_.append(p);
      if (text_.size() > kKeptOutput) text_.erase(0, text_.size() - kKeptOutput);
    }
    if (fire) fire();
    return {p.size(), {}};
  }
  // Calls fn (once) when a whole line equal to line has been written.
  void OnLine(std::string line, std::function<void()> fn) {
    std::lock_guard l(m_);
    line_ = std::move(line);
    onLine_ = std::move(fn);
  }
  std::string Text() {
    std::lock_guard l(m_);
    return text_;
  }

 private:
  std::mutex m_;
  std::string text_, current_, line_;
  std::function<void()> onLine_;
};

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wslengine", {});
  return h;
}

// The way out offered with a failed start, by what the failure says: the texts of a row must
// occur in that order; the first row that matches wins.
struct recoveryRow {
  std::vector<std::string> texts;
  errordef::RecoveryPtr recovery;
};
const std::vector<recoveryRow>& recoveryTable() {
  static const std::vector<recoveryRow> table = {
      {{"WSL data distro drive is missing"}, recovery::WslDriveMissing},
      {{"WSL kernel version is too low"}, recovery::WslKernelVersionTooLow},
      {{"WSL is not responding"}, recovery::WslUnresponsive},
      {{"preparing directory ", " for WSL distro "}, recovery::WslDistroDirectoryError},
      {{"WSL VM creation failed"}, recovery::WslVmCreationFailed},
      {{"running WSL command"}, recovery::WslCommandError},
      {{"storewell failed to start"}, recovery::WslCommandError},
  };
  return table;
}

base::Error withStartRecovery(const base::Error& err) {
  std::string text = err.Message();
  for (const recoveryRow& row : recoveryTable()) {
    size_t at = 0;
    bool found = true;
    for (const std::string& t : row.texts) {
      at = text.find(t, at);
      if (at == std::string::npos) {
        found = false;
        break;
      }
      at += t.size();
    }
    if (found) return errs().WithRecovery(err, row.recovery);
  }
  return errs().Wrap(err, "starting WSL engine");
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("wslengine");
  return l;
}

}  // namespace

std::string EngineHost(const Options& o) { return "unix://" + o.SocketDir + "/" + kSocketName; }

std::string TunnelryDataSocket(const Options& o) { return o.SocketDir + "/" + kTunnelryDataSocket; }

std::string ImagePortsForwarder() { return base::Sprintf("%s/bin/tunnelry-forwarder", platform::localvm::kVMProgramsDir); }

Machine::Machine(Options o, std::shared_ptr<wslexec::WSLExec> wsl)
    : o_(std::move(o)), wsl_(std::move(wsl)) {}

base::Error Machine::runWSL(const base::Context& ctx, const std::vector<std::string>& args) {
  auto out = std::make_shared<tailWriter>();
  auto cmd = wsl_->CommandContext(ctx, args);
  cmd->WithStdout(out).WithStderr(out);
  base::Error err = cmd->Start();
  if (!err) err = cmd->Wait();
  if (err) return wslexec::NewWSLCommandError(ctx, *cmd, out->Text(), err);
  return {};
}

base::Error Machine::ensureRegistered(const base::Context& ctx) {
  windows::wsl::wsldistro::wslDistro wslCtl(wsl_);
  auto distros = wslCtl.ListDistros(ctx);
  if (!distros.ok()) return distros.error();
  if (distros->contains(o_.Distro)) return {};
  if (o_.Image.empty()) return base::Error::New("the WSL distribution " + o_.Distro + " is not registered");
  log().Infof("importing the WSL distribution %s", o_.Distro);
  return wslprovisioner::deployNorvakDistro(ctx, wslCtl, o_.Distro, o_.Image, o_.InstallDir);
}

base::Error Machine::terminate(const base::Context& ctx) { return runWSL(ctx, {"--terminate", o_.Distro}); }

base::Error Machine::Run(const base::Context& ctx, const EngineSettings&) {
  engine::RunSlot::Run run(slot_, ctx);
  base::Error err = this->run(run);
  if (err) {
    err = withStartRecovery(err);
    run.Ready(err);
  }
  return err;
}

base::Error Machine::run(engine::RunSlot::Run& run) {
  const base::Context& ctx = run.ctx();
  log().Info("starting WSL engine");
  if (auto err = ensureRegistered(ctx)) return err.Wrap("preparing the distribution");

  auto out = std::make_shared<tailWriter>();
  auto cmd = wsl_->CommandContext(ctx, {"-d", o_.Distro, "-u", "root", "-e", "/bin/sh", "-c", engineScript(o_)});
  // The line the script writes once it runs inside the distribution, or the command's end.
  auto started = std::make_shared<base::Channel<bool>>(2);
  out->OnLine(kStartedLine, [started] { (void)started->TrySend(true); });
  cmd->WithStdout(out).WithStderr(out);
  // Killing the WSL command would leave the engine running in the distribution: end the
  // distribution instead, which ends the command with it.
  cmd->WithCommandCancelFunc([this] {
    auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    base::Error err = terminate(tctx);
    tcancel();
    return err;
  });
  if (auto err = cmd->Start()) return wslexec::NewWSLCommandError(ctx, *cmd, out->Text(), err);
  base::Error waitErr;
  base::Task waiter("wslengine-wait", [&] {
    waitErr = cmd->Wait();
    (void)started->TrySend(false);
  });
  std::optional<bool> up = started->Recv();
  if (up.value_or(false)) {
    run.Ready({});
    log().Info("started");
  }
  waiter.Join();

  log().Info("stopping WSL engine");
  {
    auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    if (auto err = terminate(tctx)) log().Warnf("error while stopping engine: %v", err);
    tcancel();
  }
  log().Info("stopped WSL engine");
  if (ctx.IsDone()) return {};
  // The script is the command line: the user is shown why it ended, the log keeps its output.
  const std::string said(base::TrimSpace(out->Text()));
  log().Warnf("the engine service's last output: %s", said);
  base::Error ended = waitErr ? base::Wrap(waitErr, "the engine service ended") : base::Error::New("the engine service ended");
  if (!up.value_or(false) && !said.empty()) {
    // It ended before the engine started: what the script said last is why.
    ended = base::Wrap(ended, "the engine service did not start: " + said.substr(said.rfind('\n') + 1));
  }
  return errs().WithRecovery(ended, recovery::WslAbruptStop);
}

base::Error Machine::Cleanup(const base::Context& ctx, bool keepDisk, const std::string&) {
  auto held = slot_.TryLock();
  if (!held.owns_lock()) return base::Error::New("cannot cleanup while engine is running");
  if (keepDisk) return terminate(ctx);
  return runWSL(ctx, {"--unregister", o_.Distro});
}

}  // namespace norvak::corehost::engines::wslengine
