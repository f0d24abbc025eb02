#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/runner.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>

#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/errors.h"
#include "common/pkg/paths/paths.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

using windows::wsl::wslexec::wslCommand;

base::Result<std::string> wslPathForWindowsPath(std::string_view automountRoot, std::string_view windowsPath) {
  std::vector<std::string> parts = base::Split(windowsPath, "\\");
  const std::string& drive = parts[0];
  if (drive.size() != 2 || drive[1] != ':' || !isalpha(static_cast<unsigned char>(drive[0]))) {
    return errs().Errorf("path %q does not start with a drive", windowsPath);
  }
  std::filesystem::path out(automountRoot);
  out /= std::string(1, static_cast<char>(tolower(static_cast<unsigned char>(drive[0]))));
  for (size_t i = 1; i < parts.size(); i++) {
    if (!parts[i].empty()) out /= parts[i];
  }
  return out.lexically_normal().string();
}

base::Result<std::string> windowsPathOfHostPath(std::string_view hostPath) {
  if (hostPath.size() >= 2 && hostPath[1] == ':' && isalpha(static_cast<unsigned char>(hostPath[0]))) {
    return std::string(hostPath);
  }
  const std::string drives = platform::winfs::DrivesRoot();
  auto refuse = [&] {
    return errs().Errorf("host path %q is on none of the host's drives (the drive folders of %s)", hostPath, drives);
  };
  if (!hostPath.starts_with("/")) return refuse();
  // The drives folder is kept by its real path: a path reached through a link is compared
  // as what it resolves to, and ".." never climbs out of a drive unnoticed.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::weakly_canonical(std::string(hostPath), ec);
  if (ec) path = std::filesystem::path(std::string(hostPath)).lexically_normal();
  auto rel = path.lexically_relative(drives);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return refuse();
  const std::string drive = rel.begin()->string();
  // A drive is a folder named by its letter in lower case (see LogicalDrives).
  const auto letters = platform::winfs::LogicalDrives();
  if (drive.size() != 1 || drive[0] < 'a' || drive[0] > 'z' ||
      std::find(letters.begin(), letters.end(), static_cast<char>(drive[0] & ~0x20)) == letters.end()) {
    return refuse();
  }
  auto win = platform::winfs::WindowsPath(path.string());
  if (!win.ok()) return refuse();
  return *win;
}

std::string pidsOfProgramScript(std::string_view exe) {
  return "for p in /proc/[0-9]*; do [ \"$(readlink \"$p/exe\" 2>/dev/null)\" = " + shellQuote(exe) +
         " ] && echo \"${p#/proc/}\"; done; true";
}

namespace {

constexpr auto kProxyStartTimeout = std::chrono::minutes(4);
constexpr auto kProxyStopGrace = std::chrono::seconds(5);

std::string cliAPISocket(const std::string& home) { return home + "/.norvak/run/norvak-cli-api.sock"; }

// Lines of a stream, with a deadline and the end of a context to stop the wait for them.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  enum class Outcome { kLine, kEnd, kDeadline, kDone };
  Outcome Next(const base::Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline,
               std::string* line) {
    while (true) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return Outcome::kLine;
      }
      if (eof_) {
        if (pending_.empty()) return Outcome::kEnd;
        *line = std::exchange(pending_, "");
        return Outcome::kLine;
      }
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Outcome::kDeadline;
        timeout = static_cast<int>(left.count());
      }
      if (ctx.IsDone()) return Outcome::kDone;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      if (poll(fds, 2, timeout) <= 0 || fds[0].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool eof_ = false;
  std::string pending_;
};

class distroRunner final : public DistroRunner {
 public:
  explicit distroRunner(std::string name) : distroName(std::move(name)) {}

  ~distroRunner() override {
    Close();
    std::lock_guard lock(tasks_mu_);
    tasks_.clear();  // joins: each ends with its process, which its context's end kills
  }

  // ---- prepared commands ----

  PreparedCommand WslExec(const base::Context& ctx, std::vector<std::string> args) override {
    return prepare(ctx, {"-d", distroName, "-e"}, std::move(args));
  }
  PreparedCommand WslRootExec(const base::Context& ctx, std::vector<std::string> args) override {
    return prepare(ctx, {"-d", distroName, "-u", "root", "-e"}, std::move(args));
  }
  PreparedCommand WslSh(const base::Context& ctx, const std::string& command) override {
    return prepare(ctx, {"-d", distroName, "-e"}, {"sh", "-c", command});
  }
  PreparedCommand WslRootSh(const base::Context& ctx, const std::string& command) override {
    return prepare(ctx, {"-d", distroName, "-u", "root", "-e"}, {"sh", "-c", command});
  }

  // ---- session commands ----

  base::Partial<std::string> WslRunInDistro(const base::Context& ctx, const std::string& command) override {
    std::shared_ptr<wslSession> session;
    {
      std::lock_guard lock(m_);
      // A session that ended (given up by a cancelled command, or its shell gone) is
      // replaced, so that the runner serves the next command and the next run.
      if (!session_ || session_->Closed()) {
        auto made = newWslDistroSession(base::Context::Background(), distroName);
        if (!made.ok()) return {"", made.error()};
        session_ = *made;
      }
      session = session_;
    }
    auto [out, err] = session->RunCmd(ctx, command);
    if (err) return {"", errs().Wrapf(err, "running %v in %v", command, distroName)};
    return {out, {}};
  }

  base::Partial<std::string> WslShOuput(const base::Context& ctx, const std::string& command) override {
    return WslRunInDistro(ctx, command);
  }

  base::Error WslShRun(const base::Context& ctx, const std::string& command) override {
    return WslRunInDistro(ctx, command).second;
  }

  base::Result<std::string> GetHomeDirectory(const base::Context& ctx) override {
    auto [out, err] = WslRunInDistro(ctx, "echo $HOME");
    if (err) return errs().Wrapf(err, "getting home folder for %v distro", distroName);
    return std::string(base::TrimSpace(out));
  }

  base::Error WslShWithStdin(const base::Context& ctx, const std::string& command, std::string_view input) override {
    auto cmd = WslSh(ctx, command);
    auto in = cmd->StdinPipe();
    if (!in.ok()) return in.error();
    if (auto err = cmd->Start()) return err;
    base::Error werr = (*in)->Write(input);
    (*in)->Close().IgnoreError();
    base::Error err = cmd->Wait();
    return err ? err : werr;
  }

  base::Error TerminateDistro(const base::Context& ctx) override {
    std::lock_guard lock(m_);
    if (session_) session_->Close();
    session_.reset();
    auto cmd = newWslCommand(ctx, {"--terminate", distroName});
    Log().Infof("wsl.exe %s", base::Join({"--terminate", distroName}, " "));
    return cmd->Run();
  }

  void Close() override {
    std::shared_ptr<wslSession> s;
    {
      std::lock_guard lock(m_);
      s = session_;
    }
    if (s) s->Close();
  }

  // ---- wsl.conf ----

  IniDoc LoadWslConf(const base::Context& ctx) override {
    std::string text;
    auto cmd = WslExec(ctx, {"cat", "/etc/wsl.conf"});
    auto sink = std::make_shared<stringSink>(&text);
    cmd->WithStdout(sink);
    base::Error err = cmd->Run();
    if (!err && !text.empty()) {
      auto doc = loadWslConfWithOverrides(text);
      if (doc.ok()) return *doc;
      Log().Warnf("distro %s has a corrupt or malformed /etc/wsl.conf: '%s': %v", distroName, text, doc.error());
    }
    return *loadWslConfWithOverrides("");
  }

  base::Result<std::string> GetAutomountRoot(const base::Context& ctx) override {
    return wsldistroproxy::GetAutomountRoot(LoadWslConf(ctx));
  }

  base::Result<std::string> GetCrossDistroRoot(const base::Context& ctx) override {
    return wsldistroproxy::GetCrossDistroRoot(LoadWslConf(ctx));
  }

  base::Error EnableCrossDistroMount(const base::Context& ctx, IniDoc& conf,
                                     const std::shared_ptr<windows::crossdistro::Client>& client) override {
    if (auto err = wsldistroproxy::EnableCrossDistroMount(conf)) return err;
    windows::crossdistro::WriteFileRequest req{.Distro = distroName, .Path = "/etc/wsl.conf", .Contents = conf.String()};
    if (auto err = client->WriteFile(ctx, req)) return errs().Wrap(err, "writing /etc/wsl.conf");
    // Terminated whether or not the value changed, so that WSL reads the file at the next start.
    return TerminateDistro(ctx);
  }

  // ---- guestlink ----

  base::Result<ExitQueue> RunWslDistroProxy(const base::Context& ctx, const std::string& resourcesDir, Sink out, Sink err,
                                            bool showKubeSystemContainers, bool useContainerIsolation) override {
    auto root = norvakDesktopRoot(ctx);
    if (!root.ok()) return errs().Wrap(root.error(), "getting cross-distro root");
    std::vector<std::string> args = {*root + "/guestlink", "proxy", "--distro-name", distroName,
                                     "--norvak-desktop-root", *root, resourcesDir};
    if (showKubeSystemContainers) args.push_back("--show-kube-system-containers=true");
    if (useContainerIsolation) args.push_back("--use-sealcell=true");
    std::shared_ptr<windows::wsl::wslexec::WSLCommand> cmd = WslRootExec(ctx, args);
    // The proxy is asked to stop through its pid file first; it is killed only after the grace.
    cmd->WithCommandCancelFunc([] { return base::Error(); });
    cmd->WithWaitDelay(kProxyStopGrace);
    if (out) cmd->WithStdout(out);
    auto* concrete = static_cast<wslCommand*>(cmd.get());
    auto errPipe = concrete->StderrPipe();
    if (!errPipe.ok()) return errs().Wrap(errPipe.error(), "getting stderr pipe");
    if (auto err = cmd->Start()) return errs().Wrap(err, "starting proxy");

    auto exits = std::make_shared<base::Channel<base::Error>>(1);
    auto deadline = std::chrono::steady_clock::now() + kProxyStartTimeout;
    spawn("guestlink proxy watcher", [ctx, cmd, errPipe = *errPipe, err, exits, deadline] {
      lineReader lines(errPipe->fd());
      bool started = false;
      std::string line;
      while (true) {
        auto got = lines.Next(ctx, started ? std::nullopt : std::optional(deadline), &line);
        if (got == lineReader::Outcome::kLine) {
          // guestlink's fatal errors come only on this stream: they must reach our log.
          if (err) err->Write(line + "\n").IgnoreError();  // a log that fails has nobody to tell
          if (!started && base::Contains(line, "guestlink proxy has started")) {
            started = true;
            exits->TrySend(base::Error());
          }
          continue;
        }
        if (got == lineReader::Outcome::kDeadline) {
          auto* c = static_cast<wslCommand*>(cmd.get());
          base::Error kill = c->Cmd.Pid() > 0 && ::kill(c->Cmd.Pid(), SIGKILL) != 0 ? base::Errno(errno) : base::Error();
          cmd->Wait().IgnoreError();  // only reaped: the error below says why it ended
          exits->TrySend(kill ? errs().Errorf("guestlink proxy has not started after 4 minutes, got error killing it: %v",
                                              kill)
                              : errs().New("guestlink proxy has not started after 4 minutes, killing it"));
          return;
        }
        break;  // the stream ended, or the context did: the wait below applies the grace
      }
      exits->TrySend(cmd->Wait());
    });
    auto first = exits->Recv();
    base::Error started = first ? *first : base::Error();
    if (started) return errs().Wrap(started, "running proxy");
    return exits;
  }

  base::Error KillWslDistroProxy(const base::Context& ctx, Sink out, Sink errSink) override {
    auto path = proxyPath(ctx);
    if (!path.ok()) return errs().Wrap(path.error(), "getting wsl-proxy-path");
    // A pid file left by a proxy that is gone may name another process by now: the number is
    // signalled only while it runs the proxy's program.
    const std::string pidFile = kProxyPidFile;
    auto kill = WslRootSh(ctx, "test -f " + pidFile + " && p=$(cat " + pidFile +
                                   ") && case \"$p\" in ''|*[!0-9]*) false ;; esac && "
                                   "[ \"$(readlink /proc/$p/exe 2>/dev/null)\" = " +
                                   shellQuote(*path) + " ] && kill \"$p\"");
    withSinks(*kill, out, errSink);
    if (auto err = kill->Run()) return err;
    std::string folder = std::filesystem::path(*path).parent_path().string();
    auto cleanup = WslRootExec(ctx, {*path, "--norvak-desktop-root", folder, "--distro-name", distroName,
                                     "cleanup-cli-tools"});
    withSinks(*cleanup, out, errSink);
    if (auto err = cleanup->Run()) Log().Warnf("Error while cleaning up %s: %s", distroName, err);
    return {};
  }

  base::Error CleanUpLeakedDistroProxies(const base::Context& ctx, Sink, Sink errSink) override {
    // By the program each process runs, never by names in a process list, which would also
    // hit the user's own processes that mention it.
    auto path = proxyPath(ctx);
    if (!path.ok()) return errs().Wrap(path.error(), "listing processes");
    std::string pids;
    auto list = WslRootSh(ctx, pidsOfProgramScript(*path));
    list->WithStdout(std::make_shared<stringSink>(&pids));
    if (errSink) list->WithStderr(errSink);
    if (auto err = list->Run()) return errs().Wrap(err, "listing processes");
    std::vector<base::Error> failures;
    for (std::string_view pid : base::Fields(pids)) {
      if (pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
      auto kill = WslRootSh(ctx, "kill -s 9 " + std::string(pid));
      withSinks(*kill, nullptr, errSink);
      if (auto err = kill->Run()) failures.push_back(errs().Errorf("killing leaked distro proxy id=%s: %w", pid, err));
    }
    return errs().Join(failures);
  }

  base::Error SyncWSLContextStore(const base::Context& ctx) override {
    auto wslPath = windowsPathInDistro(ctx, paths::Home(".norvak", "contexts"));
    if (!wslPath.ok()) return errs().Wrap(wslPath.error(), "getting windows context store path");
    return runGuestlink(ctx, {"sync-context-store", std::string(base::TrimSpace(*wslPath))}, "cli contexts not resynced",
                        "getting wsl proxy path");
  }

  base::Error SyncHomeSubdir(const base::Context& ctx, const std::string& name) override {
    auto wslPath = windowsPathInDistro(ctx, paths::Home(name));
    if (!wslPath.ok()) return wslPath.error();
    return runGuestlink(ctx, {"sync-home-subdir", *wslPath}, base::Sprintf("path %s not synced", name), "");
  }

  base::Error SyncFile(const base::Context& ctx, const std::string& windowsPath, const std::string& linuxPath) override {
    auto wslPath = windowsPathInDistro(ctx, windowsPath);
    if (!wslPath.ok()) return wslPath.error();
    return runGuestlink(ctx, {"sync-file", *wslPath, linuxPath},
                        base::Sprintf("syncing windows path %s to %s", *wslPath, linuxPath), "");
  }

  // ---- the command-line tool's API server ----

  base::Error RunWslCliAPIServer(const base::Context& ctx, const std::string& home) override {
    std::string sock = cliAPISocket(home);
    Log().Infof("starting distro cli api server on %s", sock);
    std::shared_ptr<windows::wsl::wslexec::WSLCommand> cmd = WslExec(ctx, {"norvak", "serve", "--address", "unix://" + sock});
    if (auto err = cmd->Start()) return errs().Wrapf(err, "running norvak serve for %v", sock);
    spawn("cli api server", [cmd] { cmd->Wait().IgnoreError(); });
    return {};
  }

  base::Error KillWslCliAPIServer(const base::Context& ctx, const std::string& home) override {
    std::string sock = cliAPISocket(home);
    Log().Infof("Killing CLI API server running at %s", sock);
    // Matched on the whole command line the server was started with.
    std::string want = shellQuote("norvak serve --address unix://" + sock + " ");
    auto [pids, err] = WslRunInDistro(
        ctx, "for p in /proc/[0-9]*; do [ \"$(tr '\\0' ' ' < \"$p/cmdline\" 2>/dev/null)\" = " + want +
                 " ] && echo \"${p#/proc/}\"; done; true");
    if (err) return errs().Wrap(err, "could not list process to kill");
    for (std::string_view pid : base::Fields(pids)) {
      if (auto kerr = WslShRun(ctx, "kill " + std::string(pid))) return errs().Wrapf(kerr, "killing process %s", pid);
    }
    return {};
  }

  base::Error CleanupWslCliAPIServer(const base::Context& ctx, const std::string& home) override {
    std::string sock = cliAPISocket(home);
    auto [listing, err] = WslRunInDistro(ctx, "ls " + shellQuote(sock));
    if (err) return {};
    Log().Infof("existing cli api socket file %s, trying to clean it %s", sock, listing);
    if (auto rerr = WslShRun(ctx, "rm " + shellQuote(sock))) {
      return errs().Wrapf(rerr, "removing remaining socket file %s", sock);
    }
    return {};
  }

  // ---- the norvak group ----

  base::Error EnsureNorvakGroupSetup(const base::Context& ctx) override {
    std::string who;
    auto whoami = WslExec(ctx, {"whoami"});
    whoami->WithStdout(std::make_shared<stringSink>(&who));
    if (auto err = whoami->Run()) return err;
    std::string user = shellQuote(base::TrimSpace(who));
    base::Error last;
    for (const std::string& script : {"addgroup norvak; addgroup " + user + " norvak",
                                      "groupadd norvak; usermod -aG norvak " + user}) {
      last = WslRootSh(ctx, script)->Run();
      if (!last) return {};
    }
    return last;
  }

 private:
  // Collects a command's output.
  class stringSink : public logger::Writer {
   public:
    explicit stringSink(std::string* out) : out_(out) {}
    base::Partial<size_t> Write(std::string_view p) override {
      out_->append(p);
      return {p.size(), {}};
    }

   private:
    std::string* out_;
  };

  PreparedCommand prepare(const base::Context& ctx, std::vector<std::string> args, std::vector<std::string> rest) {
    args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    Log().Infof("wsl.exe %s", base::Join(args, " "));
    return newWslCommand(ctx, std::move(args));
  }

  static void withSinks(windows::wsl::wslexec::WSLCommand& cmd, const Sink& out, const Sink& err) {
    if (out) cmd.WithStdout(out);
    if (err) cmd.WithStderr(err);
  }

  base::Result<std::string> norvakDesktopRoot(const base::Context& ctx) {
    auto root = GetCrossDistroRoot(ctx);
    if (!root.ok()) return root.error();
    return *root + "/norvak-desktop";
  }

  base::Result<std::string> proxyPath(const base::Context& ctx) {
    auto root = norvakDesktopRoot(ctx);
    if (!root.ok()) return root.error();
    return *root + "/guestlink";
  }

  // The host's paths come as this machine's own: the drive they are on is found first.
  base::Result<std::string> windowsPathInDistro(const base::Context& ctx, const std::string& hostPath) {
    auto windowsPath = windowsPathOfHostPath(hostPath);
    if (!windowsPath.ok()) return windowsPath.error();
    auto root = GetAutomountRoot(ctx);
    if (!root.ok()) return errs().Wrapf(root.error(), "can't get %s distro automount root", distroName);
    return wslPathForWindowsPath(*root, *windowsPath);
  }

  // guestlink as the default user, its output on corehost's own streams.
  base::Error runGuestlink(const base::Context& ctx, std::vector<std::string> args, const std::string& runErr,
                           const std::string& pathErr) {
    auto path = proxyPath(ctx);
    if (!path.ok()) return pathErr.empty() ? path.error() : errs().Wrap(path.error(), pathErr);
    args.insert(args.begin(), *path);
    auto cmd = WslExec(ctx, std::move(args));
    auto* concrete = static_cast<wslCommand*>(cmd.get());
    concrete->Cmd.Stdout = base::Stdio::Inherit();
    concrete->Cmd.Stderr = base::Stdio::Inherit();
    if (auto err = cmd->Run()) return errs().Wrap(err, runErr);
    return {};
  }

  void spawn(std::string name, std::function<void()> fn) {
    std::lock_guard lock(tasks_mu_);
    tasks_.remove_if([](const base::Task& t) { return t.Finished(); });
    tasks_.emplace_back(std::move(name), std::move(fn));
  }

  std::mutex m_;
  const std::string distroName;
  std::shared_ptr<wslSession> session_;
  std::mutex tasks_mu_;
  std::list<base::Task> tasks_;
};

}  // namespace

std::shared_ptr<DistroRunner> NewDistroRunner(std::string distroName) {
  return std::make_shared<distroRunner>(std::move(distroName));
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
