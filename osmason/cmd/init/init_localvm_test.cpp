// init booted in the local VM by its launcher: its control API, log ring, pause and
// power-off, reached from outside through the VM's socket folder and root; afterwards
// nothing of it is left on the machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "osmason/pkg/common/client/client.h"
#include "platform/conn.h"
#include "platform/localvm/localvm.h"
#include "tests/container_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvak::base::Command;

constexpr auto kPatience = 60s;  // bounds a failing test only

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Awaits a condition, checking it often; false when the patience runs out.
bool Await(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Alive(pid_t pid) {
  std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(Slurp(norvak::base::Sprintf("/proc/%d/task/%d/children", pid, pid)));
  pid_t c;
  while (in >> c) out.push_back(c);
  return out;
}

std::pair<std::string, std::string> Curl(const std::string& socket, const std::string& method, const std::string& path) {
  Command c("curl", {"-s", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket", socket, "-X", method,
                     "http://vm" + path});
  auto out = c.Output().first;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {"", out};
  return {out.substr(0, nl), out.substr(nl + 1)};
}

// A reader of the log ring's query socket.
class RingReader {
 public:
  RingReader(const std::string& path, const std::string& command) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    std::string req = R"({"command":")" + command + R"("})";
    ok_ = ok_ && ::write(fd_, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  }
  ~RingReader() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The next line, or "" at the end of the stream.
  std::string Next() {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "";
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof(tmp));
      if (n <= 0) return "";
      buf_.append(tmp, n);
    }
  }
  // Reads up to the first line holding part; "" when the stream ends first.
  std::string Until(const std::string& part) {
    for (std::string l = Next(); !l.empty(); l = Next()) {
      if (l.find(part) != std::string::npos) return l;
    }
    return "";
  }
  void Ack(const std::string& seqid) {
    std::string a = R"({"seqid":)" + seqid + "}\n";
    ASSERT_EQ(static_cast<ssize_t>(a.size()), ::write(fd_, a.data(), a.size()));
  }

 private:
  int fd_;
  bool ok_ = false;
  std::string buf_;
};


// The engine daemon's processes (the engine service it becomes) inside the VM of pid1, one
// line each.
std::string EngineProcesses(pid_t pid1) {
  struct stat vm {};
  if (::stat(("/proc/" + std::to_string(pid1) + "/ns/pid").c_str(), &vm) != 0) return "";
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    struct stat ns {};
    if (::stat((e.path() / "ns" / "pid").c_str(), &ns) != 0 || ns.st_ino != vm.st_ino) continue;
    std::string cmd = Slurp(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("system service") != std::string::npos) out += cmd + "\n";
  }
  return out;
}

// The host's backend as the VM reaches it (its socket in the VM folder): the settings and
// configuration the VM fetches at start, the host's time, and the events the VM pushes.
class Backend {
 public:
  explicit Backend(const std::string& socket) {
    server_ = norvak::ipc::NewServer("backend", "backend");
    auto text = [](std::string body) { return [body](norvak::ipc::Session& s) { return s.String(body); }; };
    server_->GET("/app/settings/flat", text(R"({"TunnelryCIDR":"192.168.65.0/24","NetworkType":"gvisor",)"
                                            R"("WslEngineEnabled":true,"WslEnableGrpcfuse":false})"));
    // The engine's storage on the data folder: its overlay storage refuses the VM's overlay root.
    server_->GET("/engine/daemon.json", text(R"({"data-root":"/var/lib/norvak-data/engine"})"));
    server_->GET("/system/info", text(R"({"Os":"windows","OsMajorVersion":"10"})"));
    server_->GET("/telemetry", text(R"({"SystemTelemetryEnabled":false,"UserId":""})"));
    server_->GET("/certificates", text(R"({"Authorities":"","Client":{}})"));
    server_->GET("/time", [](norvak::ipc::Session& s) {
      return s.String("\"" + norvak::base::FormatRFC3339Nano(norvak::base::Now()) + "\"");
    });
    server_->POST("/events", [this](norvak::ipc::Session& s) -> norvak::base::Error {
      norvak::base::json::Any ev;
      if (auto err = s.Bind(ev)) return err;
      std::lock_guard lock(m_);
      events_.push_back(norvak::base::json::Marshal(ev).value_or(""));
      return s.OK();
    });
    auto l = norvak::platform::ListenUnix(socket, 0600, nullptr);
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    listener_ = std::move(*l);
    auto [ctx, cancel] = norvak::base::WithCancel(norvak::base::Context::Background());
    cancel_ = cancel;
    task_ = std::make_unique<norvak::base::Task>("backend", [this, ctx = ctx] { server_->Run(ctx, *listener_).IgnoreError(); });
  }
  ~Backend() {
    if (cancel_) cancel_();
    task_.reset();
  }
  // The events pushed so far, as JSON texts.
  std::string Events() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& e : events_) out += e + "\n";
    return out;
  }

 private:
  std::unique_ptr<norvak::ipc::Server> server_;
  std::unique_ptr<norvak::platform::Listener> listener_;
  norvak::base::CancelFunc cancel_;
  std::unique_ptr<norvak::base::Task> task_;
  std::mutex m_;
  std::vector<std::string> events_;
};

class LocalVM : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!norvak::base::LookPath("curl").ok() || !norvak::base::LookPath("nsenter").ok()) {
      GTEST_SKIP() << "needs util-linux and curl";
    }
    name_ = "norvak-e2e-" + std::to_string(::getpid());
    dir_ = fs::temp_directory_path() / name_;
    fs::create_directories(dir_ / "sockets");
  }

  void TearDown() override {
    // Whatever happened: the launcher thaws, kills, waits and removes what it made.
    if (ticker_ > 0) ::kill(ticker_, SIGKILL);
    if (nsenter_ && nsenter_->Pid() > 0) {
      ::kill(nsenter_->Pid(), SIGKILL);
      nsenter_->Wait().IgnoreError();  // killed on purpose
    }
    if (vm_) {
      if (!vm_->Ended()) vm_->Kill(norvak::base::Context::Background()).IgnoreError();
      vm_->Cleanup().IgnoreError();  // checked by the test on its own path
      vm_.reset();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Boot(std::vector<std::string> env = {}, const std::string& data = "") {
    norvak::platform::localvm::Config c;
    c.Name = name_;
    c.StateDir = (dir_ / "state").string();
    c.SocketDir = (dir_ / "sockets").string();
    c.DataDir = data;
    c.InitPath = NORVAK_INIT_PATH;
    c.Env = {"NORVAK_LOCAL_VM=1"};
    c.Env.insert(c.Env.end(), env.begin(), env.end());
    auto vm = norvak::platform::localvm::VM::Launch(c);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    vm_ = std::move(*vm);
    pid1_ = vm_->Pid();
    freezer_ = vm_->FreezerDir();
    root_ = "/proc/" + std::to_string(pid1_) + "/root";
    control_ = (dir_ / "sockets" / "control-init.sock").string();
    ASSERT_TRUE(Await([&] { return Curl(control_, "GET", "/ping").second == "200"; }));
  }

  std::string name_;
  fs::path dir_;
  std::string freezer_;
  std::unique_ptr<norvak::platform::localvm::VM> vm_;
  std::unique_ptr<Command> nsenter_;
  pid_t pid1_ = 0, ticker_ = 0;
  std::string root_, control_;
};

std::string Hostname() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  return buf;
}

// The names under /run/netns that hold the given network namespace (other tests on the
// machine add and remove their own there meanwhile).
std::string NetnsNamesOf(ino_t ns) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == ns) out += e.path().string() + "\n";
  }
  return out;
}

TEST_F(LocalVM, ControlLogRingPauseAndPowerOff) {
  // What the VM must leave as it is.
  const std::string hostname = Hostname(), swaps = Slurp("/proc/swaps");
  Boot();
  if (HasFatalFailure()) return;
  struct stat netns {};
  ASSERT_EQ(0, ::stat(("/proc/" + std::to_string(pid1_) + "/ns/net").c_str(), &netns));
  {
    Command h("nsenter", {"-t", std::to_string(pid1_), "-u", "hostname"});
    EXPECT_EQ("norvak-desktop\n", h.Output().first);  // the VM's own name, in its own namespace
  }

  // The ring holds what init logged so far, then follows.
  {
    RingReader dump(root_ + "/run/guest-services/memlogdq.sock", "dump");
    ASSERT_TRUE(dump.ok());
    EXPECT_NE("", dump.Until(R"("source":"memlogd","msg":"memlogd started")"));
    EXPECT_EQ("", dump.Until("never logged"));  // a dump ends with the connection
  }
  RingReader follow(root_ + "/run/guest-services/memlogdq.sock", "dump-and-follow");
  ASSERT_TRUE(follow.ok());
  ASSERT_NE("", follow.Until("memlogd started"));

  // A process inside the VM, in the VM's root cgroup, ticking into the VM's /tmp.
  nsenter_ = std::make_unique<Command>(
      "nsenter", std::vector<std::string>{"-t", std::to_string(pid1_), "-m", "-p", "--", "sh", "-c",
                                          "echo $$ > /sys/fs/cgroup/freezer/cgroup.procs && exec sh -c "
                                          "'while :; do echo x >> /tmp/ticks; sleep 0.01; done'"});
  ASSERT_TRUE(nsenter_->Start().ok());
  ASSERT_TRUE(Await([&] { return !Children(nsenter_->Pid()).empty(); }));
  ticker_ = Children(nsenter_->Pid()).front();
  auto ticks = [&] { return Slurp(root_ + "/tmp/ticks").size(); };
  ASSERT_TRUE(Await([&] { return ticks() > 0; }));

  std::string procd = root_ + "/run/guest-services/procd.sock";
  ASSERT_EQ("200", Curl(procd, "POST", "/pause").second);
  fs::path paused = fs::path(freezer_) / "norvak/norvak-desktop/procd-paused";
  // The kernel freezes the processes moved into the frozen cgroup a moment later.
  EXPECT_TRUE(Await([&] { return norvak::base::TrimSpace(Slurp(paused / "freezer.state")) == "FROZEN"; }))
      << Slurp(paused / "freezer.state");
  EXPECT_NE(std::string::npos, Slurp(paused / "cgroup.procs").find(std::to_string(ticker_)))
      << "the ticking process was not paused";
  EXPECT_NE("", follow.Until("pause successful"));

  ASSERT_EQ("200", Curl(procd, "POST", "/unpause").second);
  EXPECT_EQ(std::string::npos, Slurp(paused / "cgroup.procs").find(std::to_string(ticker_)));
  size_t before = ticks();
  EXPECT_TRUE(Await([&] { return ticks() > before; })) << "the process did not resume";
  EXPECT_NE("", follow.Until("unpause successful"));

  // Power-off: the reply, then the ring's last lines, acknowledged, then the end.
  auto [body, code] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", code);
  EXPECT_EQ("shutdown complete", body);
  std::string marker = follow.Until(R"("msg":"flush")");
  ASSERT_NE("", marker);
  auto seq = marker.find(R"("seqid":)");
  ASSERT_NE(std::string::npos, seq);
  follow.Ack(marker.substr(seq + 8, marker.find(',', seq) - seq - 8));
  EXPECT_NE("", follow.Until("power the vm off"));
  auto [ctx, cancel] = norvak::base::WithTimeout(norvak::base::Context::Background(), kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_EQ("power-off", ending->String());
  nsenter_->Wait().IgnoreError();
  nsenter_.reset();

  // Nothing is left: no process, no cgroup, no mount, no socket.
  EXPECT_FALSE(Alive(pid1_));
  EXPECT_FALSE(Alive(ticker_));
  std::vector<std::string> cgroups = vm_->CgroupDirs();
  EXPECT_FALSE(vm_->Cleanup());
  for (const auto& d : cgroups) EXPECT_FALSE(fs::exists(d)) << d;
  vm_.reset();
  for (const auto& e : fs::directory_iterator(dir_ / "sockets")) ADD_FAILURE() << "left behind: " << e.path();
  EXPECT_EQ(std::string::npos, Slurp("/proc/self/mountinfo").find(name_));
  EXPECT_EQ(hostname, Hostname());
  EXPECT_EQ(swaps, Slurp("/proc/swaps"));
  EXPECT_EQ("", NetnsNamesOf(netns.st_ino));
}


// The engine end to end: init starts the lifecycle server through the image's start script
// once the VM is ready, the lifecycle server starts containerd and the engine daemon, the
// engine answers through its proxy, the lifecycle API (from the host, through the VM folder)
// stops it, and the power-off leaves nothing behind.
TEST_F(LocalVM, EngineThroughLifecycleServer) {
  for (const char* tool : {"containerd", "podman", "runc", "bash"}) {
    if (!norvak::base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  auto backend_owner = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string());
  Backend& backend = *backend_owner;
  fs::create_directories(dir_ / "data");
  // What the VM image holds: the engine daemon, containerd's configuration, and the start
  // script that runs init's program again as the lifecycle server.
  fs::path script = dir_ / "data" / "start-norvak";
  {
    std::ofstream out(script);
    out << "#!/bin/bash\nset -e\n"
        << "mkdir -p /usr/local/bin /etc/containerd\n"
        << "ln -sf " << NORVAKD_PATH << " /usr/local/bin/norvakd\n"
        << "cat > /etc/containerd/containerd.toml <<EOF\n"
        << "version = 2\nroot = \"/var/lib/norvak-data/containerd\"\nstate = \"/run/containerd\"\n"
        << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
        << "[grpc]\naddress = \"/run/containerd/containerd.sock\"\nEOF\n"
        << "exec -a lifecycle-server " << NORVAK_INIT_PATH << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  Boot({"NORVAK_ENGINE_START_SCRIPT=/var/lib/norvak-data/start-norvak"}, (dir_ / "data").string());
  if (HasFatalFailure()) return;

  // The lifecycle API from the host: its pipe carried to the VM folder's socket.
  fs::create_directories(dir_ / "pipes");
  fs::permissions(dir_ / "pipes", fs::perms::owner_all);
  fs::create_symlink(dir_ / "sockets" / "lifecycle-server.sock", dir_ / "pipes" / "norvakLifecycleServer");
  ::setenv("NORVAK_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
  auto lifecycle = norvak::osmason::common::client::NewClientForPath("e2e", R"(\\.\pipe\norvakLifecycleServer)");
  auto bg = norvak::base::Context::Background();
  EXPECT_TRUE(Await([&] { return !lifecycle->Ping(bg); })) << backend.Events();

  // The engine through the VM end of the host's engine connection, from the VM folder.
  std::string proxy = (dir_ / "sockets" / "engine.sock").string();
  EXPECT_TRUE(Await([&] { return Curl(proxy, "GET", "/_ping") == std::make_pair(std::string("OK"), std::string("200")); }))
      << backend.Events();
  EXPECT_TRUE(Await([&] { return backend.Events().find(R"("norvak":"running")") != std::string::npos; }))
      << backend.Events();
  EXPECT_NE("", EngineProcesses(pid1_));
  auto [version, code] = Curl(proxy, "GET", "/version");
  EXPECT_EQ("200", code);
  EXPECT_NE(std::string::npos, version.find("ApiVersion")) << version;

  // A container through our engine client, its image brought in over the same socket.
  if (auto busybox = norvak::base::LookPath("busybox"); busybox.ok()) {
    fs::create_directories(dir_ / "busybox" / "bin");
    fs::copy_file(*busybox, dir_ / "busybox" / "bin" / "busybox");
    for (const char* tool : {"sh", "echo"}) fs::create_symlink("busybox", dir_ / "busybox" / "bin" / tool);
    std::string tarball = (dir_ / "busybox.tar").string();
    ASSERT_FALSE(Command("tar", {"-C", (dir_ / "busybox").string(), "-cf", tarball, "."}).Run());
    Command import("podman", {"--url", "unix://" + proxy, "import", "--change", "CMD [\"/bin/sh\"]", tarball,
                              "localhost/busybox:latest"});
    std::string out;
    import.Stdout = norvak::base::Stdio::Capture(&out);
    import.Stderr = norvak::base::Stdio::Capture(&out);
    ASSERT_FALSE(import.Run()) << out;
    norvak::e2e::ContainerRun run;
    norvak::e2e::RunContainer("unix://" + proxy, "localhost/busybox:latest", name_, "echo hello from the VM; exit 7",
                              &run);
    EXPECT_EQ(7, run.status);
    EXPECT_EQ("hello from the VM\n", run.out);
  }

  // Stopping through the lifecycle API: the daemon is gone when the call returns; the proxy
  // stays and refuses to reach it.
  auto [sctx, scancel] = norvak::base::WithTimeout(bg, 10s);
  auto stopped = lifecycle->ShutdownNorvak(sctx);
  scancel();
  EXPECT_FALSE(stopped) << stopped.Message();
  EXPECT_EQ("", EngineProcesses(pid1_));
  EXPECT_NE(std::string::npos, backend.Events().find(R"("norvak":"stopping")")) << backend.Events();

  auto [body, ccode] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", ccode);
  EXPECT_EQ("shutdown complete", body);
  auto [ctx, cancel] = norvak::base::WithTimeout(bg, kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_EQ("power-off", ending->String());
  std::vector<std::string> cgroups = vm_->CgroupDirs();
  EXPECT_FALSE(vm_->Cleanup());
  for (const auto& d : cgroups) EXPECT_FALSE(fs::exists(d)) << d;
  vm_.reset();
  EXPECT_EQ(std::string::npos, Slurp("/proc/self/mountinfo").find(name_));
  ::unsetenv("NORVAK_PIPE_DIR");
  backend_owner.reset();
  for (const auto& e : fs::directory_iterator(dir_ / "sockets")) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
