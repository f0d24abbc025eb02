// The product as make run installs and starts it, for the benchmarks that measure it whole:
// the application on drive C: of a drives folder with the VM images it ships, the host's WSL
// command, and corehost started on it with its output in a file of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/wsl_machine.h"
#include "tests/process_scan.h"

namespace norvak::bench {

// A connection to a Unix socket, or -1.
inline int DialUnix(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The machine's processes: each one's parent and command name.
using ProcessTable = std::map<pid_t, std::pair<pid_t, std::string>>;
inline ProcessTable Processes() {
  ProcessTable all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string status = e2e::readFile(e.path() / "status");
    size_t pp = status.find("PPid:\t");
    if (pp == std::string::npos) continue;
    std::string comm = e2e::readFile(e.path() / "comm");
    if (!comm.empty()) comm.pop_back();
    all[std::stoi(name)] = {std::atoi(status.c_str() + pp + 6), comm};
  }
  return all;
}

// Whether `top` is `pid` or one of its ancestors.
inline bool Below(const ProcessTable& all, pid_t pid, pid_t top) {
  for (auto it = all.find(pid); pid > 1 && it != all.end(); it = all.find(pid = it->second.first))
    if (pid == top) return true;
  return false;
}

// A build of the product: its corehost and the VM images it ships (with the VM's init).
struct Build {
  std::string corehost = NORVAK_COREHOST_PATH;
  std::string images = NORVAK_VM_IMAGES_DIR;
};

// The machine as make run leaves it: the application installed on drive C: of the drives
// folder with the images it ships, and the host's WSL command; corehost imports the system's
// distribution itself at its first start. Once per process.
class Product {
 public:
  // settingsStore: the settings the user left, as their store holds them; empty: the defaults.
  explicit Product(const std::string& prefix, const std::string& settingsStore = "", Build build = {})
      : distro_(prefix), corehost_(build.corehost) {
    namespace fs = std::filesystem;
    dir_ = distro_.Dir();
    root_ = dir_ + "/root";
    if (!settingsStore.empty()) {
      fs::create_directories(root_ + "/.config/Norvak");
      std::ofstream(root_ + "/.config/Norvak/settings-store.json") << settingsStore;
    }
    const std::string app = dir_ + "/drives/c/Program Files/Norvak Desktop";
    fs::create_directories(app + "/frontend");
    // A UI program of this installation's own: closing the UI closes every process of it.
    std::error_code ec;
    fs::create_hard_link(NORVAK_DESKTOPUI_PATH, app + "/frontend/Norvak Desktop.exe", ec);
    if (ec) fs::copy_file(NORVAK_DESKTOPUI_PATH, app + "/frontend/Norvak Desktop.exe");
    fs::create_directories(app + "/resources/wsl");
    fs::create_symlink(NORVAK_WORKTABLE_PATH, app + "/resources/worktable.exe");
    fs::create_symlink(NORVAK_FORGEWATCH_PATH, app + "/resources/forgewatch.exe");
    // corehost refuses to start without the engine's command-line program it installs.
    fs::create_directories(app + "/resources/bin");
    fs::create_symlink(NORVAK_CLI_PATH, app + "/resources/bin/norvak.exe");
    for (std::string f : {"wsl/kindling.tar", "wsl/storewell.tar", "norvak-desktop.iso", "norvak-desktop.iso.sha256",
                          "wsl/norvak-wsl-cli.iso", "wsl/norvak-wsl-cli.iso.sha256", "componentsVersion.json",
                          "volume-copy-helper.tar", "volume-archive-helper.tar", "kubernetes-dashboard-helper.tar"}) {
      const std::string from = build.images + "/" + fs::path(f).filename().string();
      fs::create_hard_link(from, app + "/resources/" + f, ec);
      if (ec) fs::copy_file(from, app + "/resources/" + f);
    }
    fs::create_directories(root_ + "/.local/windows/System32");
    fs::create_symlink(NORVAK_WSL_PATH, root_ + "/.local/windows/System32/wsl.exe");
    ::setenv("NORVAK_FOLDERS_ROOT", root_.c_str(), 1);
    ::unsetenv("NORVAK_REGISTRY_DIR");
    base::Command winhost(NORVAK_WINHOST_PATH, {app});
    if (winhost.Run()) std::abort();
  }

  // Starts corehost (the product's own unless another binary is named) as make run does; its
  // output goes to a file of its own.
  pid_t Start(const std::string& binary = "") {
    int out = ::open((dir_ + "/corehost.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd_ = std::make_unique<base::Command>(binary.empty() ? corehost_ : binary, std::vector<std::string>{});
    cmd_->Env = std::vector<std::string>{"NORVAK_FOLDERS_ROOT=" + root_,      "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
                                         "NORVAK_WSL_DIR=" + dir_ + "/wsl",     "NORVAK_DRIVES_DIR=" + dir_ + "/drives",
                                         "NORVAK_STANDIN_RECORDS=" + dir_ + "/records", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd_->Stdout = base::Stdio::Fd(out);
    cmd_->Stderr = base::Stdio::Fd(out);
    base::Error err = cmd_->Start();
    ::close(out);
    running_ = !err;
    return err ? -1 : cmd_->Pid();
  }

  // Reads the output as it grows until the engine's running line; polls every millisecond,
  // which bounds the error of the figure.
  bool AwaitRunning() {
    int in = ::open((dir_ + "/corehost.out").c_str(), O_RDONLY | O_CLOEXEC);
    std::string seen;
    char buf[65536];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < give_up) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, static_cast<size_t>(n));
        found = seen.find("engine running: ") != std::string::npos;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(in);
    return found;
  }

  // Starts corehost and waits for the engine pipe: its socket, or empty if it did not come.
  std::string StartForPipe() {
    if (Start() < 0 || !AwaitRunning()) return "";
    // The pipe's line may follow the running state by a moment.
    std::string pipe;
    for (int i = 0; i < 300 && (pipe = Socket()).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pipe;
  }

  // From the log line that starts the engine to the state line that says it runs, by the
  // log's own clock: the engine's start without corehost's and the benchmark's; -1 when a line
  // is missing.
  double EngineStartMillis() const { return Between("starting base engine in mode: ", "engine running: \""); }

  // From the first line holding `from` to the first one holding `to` after it, by the log's own
  // clock; -1 when a line is missing.
  double Between(const std::string& from, const std::string& to) const {
    const std::string text = e2e::readFile(dir_ + "/corehost.out");
    auto stamp = [&](size_t at) -> double {
      if (at == std::string::npos) return -1;
      size_t line = text.rfind('\n', at);
      line = line == std::string::npos ? 0 : line + 1;
      int h = 0, m = 0;
      double sec = 0;
      if (std::sscanf(text.c_str() + line, "[%d:%d:%lfZ]", &h, &m, &sec) != 3) return -1;
      return ((h * 60 + m) * 60 + sec) * 1000;
    };
    const size_t at = text.find(from);
    const double start = stamp(at), end = stamp(at == std::string::npos ? at : text.find(to, at));
    return start < 0 || end < 0 ? -1 : end - start;
  }

  // Stops corehost as a user quits it: its monitor stops the backend and the VM in order. Once
  // only, and never for a start that failed.
  void Stop() {
    if (!running_) return;
    running_ = false;
    ::kill(cmd_->Pid(), SIGTERM);
    cmd_->Wait().IgnoreError();
  }
  // A product that goes while corehost runs (a static one at the benchmark's exit) stops it first:
  // the command's own end would kill the monitor alone, and the backend with its VM would run on.
  ~Product() { Stop(); }
  Product(const Product&) = delete;
  Product& operator=(const Product&) = delete;

  std::string RunDir() const { return distro_.RunDir(); }
  std::string Dir() const { return dir_; }
  std::string Root() const { return root_; }
  pid_t Pid() const { return cmd_->Pid(); }
  std::string Drives() const { return dir_ + "/drives"; }
  // The engine pipe's socket, from the running line.
  std::string Socket() const {
    std::string text = e2e::readFile(dir_ + "/corehost.out");
    const std::string is = " is the Unix socket ";
    size_t at = text.find(is, text.find("engine running: "));
    if (at == std::string::npos) return "";
    at += is.size();
    return text.substr(at, text.find('\n', at) - at);
  }

 private:
  corehost::engines::testing::HostRootDistro distro_;
  std::string corehost_, dir_, root_;
  std::unique_ptr<base::Command> cmd_;
  bool running_ = false;
};

// The engine service in the VM of the corehost `top`, or -1.
inline pid_t EngineService(const ProcessTable& all, pid_t top) {
  for (const auto& [pid, pc] : all) {
    if (pc.second != "podman" || !Below(all, pid, top)) continue;
    const std::string cmdline = e2e::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(std::string("system\0service", 14)) != std::string::npos) return pid;
  }
  return -1;
}

}  // namespace norvak::bench
