// init booted in the local VM by its launcher: its control API, log ring, pause and
// power-off, reached from outside through the VM's socket folder and root; afterwards
// nothing of it is left on the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "osmason/pkg/common/client/client.h"
#include "platform/conn.h"
#include "platform/localvm/localvm.h"
#include "tests/container_run.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "common/pkg/grpcfuse/fileserver/fileserver.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include <grpcpp/grpcpp.h>
#include "common/pkg/grpcfuse/platform/platform.h"
#include "platform/pipe.h"
#include "platform/winfs/winfs.h"
#include "common/pkg/netconn/conn.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvak::base::Command;

constexpr auto kPatience = 60s;  // bounds a failing test only
// init and the engine daemon as the VM image holds them.
const std::string kVMBin = std::string(norvak::platform::localvm::kVMProgramsDir) + "/bin";
const std::string kInit = kVMBin + "/init";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  // fileSharing: the settings that choose the VM's file-sharing mode (here WSL 2's own).
  explicit Backend(const std::string& socket, const std::string& extraSettings = "",
                   const std::string& fileSharing = R"("WslEngineEnabled":true,"WslEnableGrpcfuse":false)") {
    server_ = norvak::ipc::NewServer("backend", "backend");
    auto text = [](std::string body) { return [body](norvak::ipc::Session& s) { return s.String(body); }; };
    server_->GET("/app/settings/flat", text(R"({"TunnelryCIDR":"192.168.65.0/24","NetworkType":"gvisor",)" +
                                            extraSettings + fileSharing + "}"));
    for (auto [verb, path] : {std::pair<const char*, const char*>{"PUT", "/forwards/expose"}, {"DELETE", "/forwards/unexpose"}}) {
      auto record = [this, verb = std::string(verb)](norvak::ipc::Session& s) -> norvak::base::Error {
        norvak::base::json::Any f;
        if (auto err = s.Bind(f)) return err;
        std::lock_guard lock(m_);
        forwards_.push_back(verb + " " + norvak::base::json::Marshal(f).value_or(""));
        return s.OK();
      };
      if (std::string(verb) == "PUT") {
        server_->PUT(path, record);
      } else {
        server_->DELETE(path, record);
      }
    }
    // The engine's storage on the data folder: its overlay storage refuses the VM's overlay root.
    server_->GET("/engine/daemon.json", text(R"({"data-root":"/var/lib/norvak-data/engine"})"));
    // No organisation policy: everything is allowed.
    server_->GET("/registry/access", text(R"({"access":{"allowed":[{"key":"all","value":"0.0.0.0/0"},)"
                                          R"({"key":"names","value":"."}]},"enabled":false,"times":{}})"));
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
  // The port forwards asked for so far: the verb and the record's JSON, one a line.
  std::string Forwards() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& f : forwards_) out += f + "\n";
    return out;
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
  std::vector<std::string> forwards_;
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
    c.ProgramsDir = NORVAK_VM_PROGRAMS_DIR;
    c.InitPath = kInit;
    c.Env = {"NORVAK_LOCAL_VM=1"};
    c.Env.insert(c.Env.end(), env.begin(), env.end());
    auto vm = norvak::platform::localvm::VM::Launch(c);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    vm_ = std::move(*vm);
    pid1_ = vm_->Pid();
    freezer_ = vm_->FreezerDir();
    root_ = "/proc/" + std::to_string(pid1_) + "/root";
    control_ = (dir_ / "sockets" / "control-init.sock").string();
    ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return Curl(control_, "GET", "/ping").second == "200"; }));
  }

  // Boots with an engine start script that starts nothing and never fails.
  void BootWithoutEngine() {
    fs::create_directories(dir_ / "data");
    {
      std::ofstream out(dir_ / "data" / "start-norvak");
      out << "#!/bin/sh\nexec sleep infinity\n";
    }
    fs::permissions(dir_ / "data" / "start-norvak", fs::perms::owner_all);
    Boot({"NORVAK_ENGINE_START_SCRIPT=/var/lib/norvak-data/start-norvak"}, (dir_ / "data").string());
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
  // Services that reach the host's backend end the VM when it never answers, which a slow
  // run would otherwise meet halfway through; with the backend comes the engine's start.
  auto backend = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string());
  BootWithoutEngine();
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
  // Trimming stays off, since the local VM's data folders are this machine's; the VM end of
  // published ports dials the host's data connection from the start. Each is looked for from
  // the ring's first line: the tasks log side by side.
  for (const char* line : {"nothing is trimmed", "tunnelry-data.sock for data connection"}) {
    RingReader from_start(root_ + "/run/guest-services/memlogdq.sock", "dump-and-follow");
    ASSERT_TRUE(from_start.ok());
    EXPECT_NE("", from_start.Until(line)) << line;
  }

  // A process inside the VM, in the VM's root cgroup, ticking into the VM's /tmp.
  nsenter_ = std::make_unique<Command>(
      "nsenter", std::vector<std::string>{"-t", std::to_string(pid1_), "-m", "-p", "--", "sh", "-c",
                                          "echo $$ > /sys/fs/cgroup/freezer/cgroup.procs && exec sh -c "
                                          "'while :; do echo x >> /tmp/ticks; sleep 0.01; done'"});
  ASSERT_TRUE(nsenter_->Start().ok());
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return !Children(nsenter_->Pid()).empty(); }));
  ticker_ = Children(nsenter_->Pid()).front();
  auto ticks = [&] { return Slurp(root_ + "/tmp/ticks").size(); };
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return ticks() > 0; }));

  std::string procd = root_ + "/run/guest-services/procd.sock";
  ASSERT_EQ("200", Curl(procd, "POST", "/pause").second);
  fs::path paused = fs::path(freezer_) / "norvak/norvak-desktop/procd-paused";
  // The kernel freezes the processes moved into the frozen cgroup a moment later.
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return norvak::base::TrimSpace(Slurp(paused / "freezer.state")) == "FROZEN"; }))
      << Slurp(paused / "freezer.state");
  EXPECT_NE(std::string::npos, Slurp(paused / "cgroup.procs").find(std::to_string(ticker_)))
      << "the ticking process was not paused";
  EXPECT_NE("", follow.Until("pause successful"));

  ASSERT_EQ("200", Curl(procd, "POST", "/unpause").second);
  EXPECT_EQ(std::string::npos, Slurp(paused / "cgroup.procs").find(std::to_string(ticker_)));
  size_t before = ticks();
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return ticks() > before; })) << "the process did not resume";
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
  backend.reset();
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
        << "ln -sf " << kVMBin << "/norvakd /usr/local/bin/norvakd\n"
        << "cat > /etc/containerd/containerd.toml <<EOF\n"
        << "version = 2\nroot = \"/var/lib/norvak-data/containerd\"\nstate = \"/run/containerd\"\n"
        << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
        << "[grpc]\naddress = \"/run/containerd/containerd.sock\"\nEOF\n"
        << "exec -a lifecycle-server " << kInit << "\n";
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
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return !lifecycle->Ping(bg); })) << backend.Events();

  // The engine through the VM end of the host's engine connection, from the VM folder.
  std::string proxy = (dir_ / "sockets" / "engine.sock").string();
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return Curl(proxy, "GET", "/_ping") == std::make_pair(std::string("OK"), std::string("200")); }))
      << backend.Events();
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return backend.Events().find(R"("norvak":"running")") != std::string::npos; }))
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


// A watch on a host folder: what happens to its entries.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY) >= 0;
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Awaits an event of mask on the entry name; false when the patience runs out first.
  bool Await(const std::string& name, uint32_t mask) {
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      alignas(inotify_event) char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if ((ev->mask & mask) && ev->len > 0 && name == ev->name) return true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return false;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// A host folder shared into the VM as the product shares it: the host's file server is the
// forwarded host service "filesystem" (its socket in the VM folder), init's "fs" task mounts
// it at /host_mnt over gRPC-FUSE, and the host's change watcher reaches the VM's Event
// service through init's relay in the same folder. Files cross both ways, each side sees the
// other's changes, and the mount outlives a restart of the file server.
TEST_F(LocalVM, HostFolderSharedThroughGrpcFuse) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  const fs::path drives = dir_ / "drives", share = drives / "c" / "Users" / "me" / "share";
  fs::create_directories(share);
  fs::create_directories(dir_ / "pipes");
  fs::permissions(dir_ / "pipes", fs::perms::owner_all);
  ::setenv("NORVAK_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
  norvak::platform::winfs::SetDrivesRoot(drives.string());
  std::ofstream(share / "from-host") << "one";
  ASSERT_FALSE(Command("sh", {"-c", "cd " + share.string() + " && git init -q repo && cd repo && echo a > a && "
                                        "git add a && git -c user.name=t -c user.email=t@t commit -qm one"})
                   .Run());

  norvak::grpcfuse::fileserver::Options o;
  o.eventAddress = "unix:" + (dir_ / "sockets" / "filesystem-event.sock").string();
  o.volumePipe = R"(\\.\pipe\norvakVolume)";
  o.fileServerSocket = (dir_ / "sockets" / "filesystem.sock").string();
  o.admitInit = norvak::grpcfuse::server::AdmitPeer(0);  // the VM's init runs as root
  o.paths = std::make_shared<norvak::pathcontroller::DesktopPathController>(
      std::vector<std::string>{},
      [] {
        norvak::pathcontroller::Settings s;
        s.FilesharingDirectories = {R"(C:\Users\me\share)"};
        return norvak::base::Result<norvak::pathcontroller::Settings>(s);
      },
      [](std::string_view p) { return norvak::grpcfuse::platform::CanonicalizePath(p); });
  auto bg = norvak::base::Context::Background();
  auto started = norvak::grpcfuse::fileserver::Start(bg, o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<norvak::grpcfuse::fileserver::FileServer> host = std::move(*started);
  struct StopHost {
    std::unique_ptr<norvak::grpcfuse::fileserver::FileServer>& h;
    ~StopHost() {
      if (h) h->Stop();
      ::unsetenv("NORVAK_PIPE_DIR");
    }
  } stopHost{host};
  // Windows without WSL 2's own sharing: the gRPC-FUSE mode.
  auto backend = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string(), "",
                                           R"("WslEngineEnabled":false,"WslEnableGrpcfuse":false)");
  BootWithoutEngine();
  if (HasFatalFailure()) return;

  const std::string vmShare = "/host_mnt/c/Users/me/share";
  auto inVM = [&](const std::string& script) {
    Command c("nsenter", {"-t", std::to_string(pid1_), "-m", "--", "sh", "-c", script});
    auto [out, err] = c.CombinedOutput();
    return std::make_pair(out, !err);
  };
  std::pair<std::string, bool> got;
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return (got = inVM("cat " + vmShare + "/from-host")).first == "one"; })) << got.first;
  EXPECT_NE(std::string::npos, Slurp(root_ + "/run/config/filesharing/mode").find("grpcfuse"));

  // A container's bind mount of the share starts the host's watcher on it.
  auto pipe = norvak::platform::PipeSocketPath(o.volumePipe);
  ASSERT_TRUE(pipe.ok());
  auto volumes = ::pb::VolumeShare::NewStub(grpc::CreateChannel("unix:" + *pipe, grpc::InsecureChannelCredentials()));
  ::pb::AddRequest add;
  add.set_namespace_("norvak");
  add.set_containerid("c1");
  add.add_volumes()->set_hostpath(R"(C:\Users\me\share)");
  ::pb::AddResponse added;
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + kPatience);
  ASSERT_TRUE(volumes->Add(&cc, add, &added).ok());

  // The host changes a file the VM holds in its caches for an hour: the watcher's event,
  // relayed to the VM, makes the VM read it again.
  EXPECT_EQ("one", inVM("cat " + vmShare + "/from-host").first);
  std::ofstream(share / "from-host", std::ios::trunc) << "two, and longer";
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return (got = inVM("cat " + vmShare + "/from-host")).first == "two, and longer"; }))
      << got.first;

  // The VM writes: the host has the file at once, and its own watch sees the change.
  FolderWatch watch(share);
  ASSERT_TRUE(watch.ok());
  got = inVM("printf vm > " + vmShare + "/from-vm");
  ASSERT_TRUE(got.second) << got.first;
  EXPECT_TRUE(watch.Await("from-vm", IN_CLOSE_WRITE));
  EXPECT_EQ("vm", Slurp(share / "from-vm"));

  // Tools inside the VM: a clone of the host's repository, a tar round trip and rsync.
  got = inVM("set -e; S=" + vmShare +
             "; git clone -q $S/repo /tmp/clone; test \"$(cat /tmp/clone/a)\" = a; "
             "mkdir -p /tmp/src/x/y; head -c 2000000 /dev/urandom > /tmp/src/x/big; echo z > /tmp/src/x/y/z; "
             "tar -C /tmp/src -cf - x | tar -C $S -xf -; tar -C $S -cf /tmp/back.tar x; mkdir /tmp/back; "
             "tar -C /tmp/back -xf /tmp/back.tar; diff -r /tmp/src/x /tmp/back/x; "
             "if command -v rsync >/dev/null; then rsync -a /tmp/src/ $S/rs/; diff -r /tmp/src/x $S/rs/x; fi 2>&1");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("z\n", Slurp(share / "x" / "y" / "z"));
  EXPECT_EQ(2000000u, fs::file_size(share / "x" / "big"));

  // The file server goes away and comes back on the same socket: the mount carries on.
  host->Stop();
  host.reset();
  started = norvak::grpcfuse::fileserver::Start(bg, o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  host = std::move(*started);
  std::ofstream(share / "after-restart") << "three";
  got = inVM("cat " + vmShare + "/after-restart");
  EXPECT_EQ("three", got.first);
  got = inVM("printf back > " + vmShare + "/from-vm-again");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("back", Slurp(share / "from-vm-again"));

  // Power-off ends the mount with the VM; nothing of it stays on this machine.
  auto [body, code] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", code);
  auto [ctx, cancel] = norvak::base::WithTimeout(bg, kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_EQ("power-off", ending->String());
  EXPECT_FALSE(vm_->Cleanup());
  vm_.reset();
  EXPECT_EQ(std::string::npos, Slurp("/proc/self/mountinfo").find(name_));
  host->Stop();
  host.reset();
  backend.reset();
  for (const auto& e : fs::directory_iterator(dir_ / "sockets")) ADD_FAILURE() << "left behind: " << e.path();
}


// Runs fn on a thread of its own inside the named network namespace.
void InNetns(const std::string& ns, const std::function<void()>& fn) {
  norvak::base::Task t("netns", [&] {
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "entering " << ns << ": " << std::strerror(errno);
      if (target >= 0) ::close(target);
      return;
    }
    ::close(target);
    fn();
  });
}

// Answers every connection of a listening socket with a fixed HTTP response.
class FixedWeb {
 public:
  FixedWeb(int listening, std::string body) : fd_(listening) {
    t_ = std::thread([this, body] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        std::string resp = norvak::base::Sprintf("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s", body.size(), body);
        (void)::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~FixedWeb() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread t_;
};

// A TCP listener on ip (port 0: the system picks); the port comes back in *port.
int ListenTCP(const std::string& ip, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int ListenUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The VM's network end to end: eth0 is a TAP link to the host's virtual network, served here;
// the VM's DNS server answers names through the host's DNS-over-gRPC services, here asking a
// dnsmasq that knows the test's "inet" namespace; the SOCKS relay and the HTTP-proxy port
// carry connections out of the VM.
TEST_F(LocalVM, NetworkThroughTheHostsVirtualNetwork) {
  for (const char* tool : {"udhcpc", "dnsmasq", "unshare", "ip"}) {
    if (!norvak::base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  auto sh = [](std::vector<std::string> argv) {
    std::string name = argv.front();
    argv.erase(argv.begin());
    Command c(name, argv);
    auto [out, err] = c.CombinedOutput();
    return std::make_pair(out, !err);
  };

  // The outside world: a namespace behind a veth pair, with a web server.
  int n = ::getpid() % 100000;
  int sub = (::getpid() * 7) % 250 + 1;
  std::string inet = norvak::base::Sprintf("nvinet%d", n), hostVeth = norvak::base::Sprintf("nvvh%d", n),
              inetVeth = norvak::base::Sprintf("nvvi%d", n), hostAddr = norvak::base::Sprintf("10.232.%d.1", sub),
              inetAddr = norvak::base::Sprintf("10.232.%d.2", sub);
  struct Cleanup {
    std::string ns, veth;
    ~Cleanup() {
      Command("ip", {"link", "del", veth}).Run().IgnoreError();  // gone with the namespace already
      Command("ip", {"netns", "del", ns}).Run().IgnoreError();
    }
  } cleanup{inet, hostVeth};
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", inet},
           {"ip", "-n", inet, "link", "set", "lo", "up"},
           {"ip", "link", "add", hostVeth, "type", "veth", "peer", "name", inetVeth, "netns", inet},
           {"ip", "addr", "add", hostAddr + "/30", "dev", hostVeth},
           {"ip", "link", "set", hostVeth, "up"},
           {"ip", "-n", inet, "addr", "add", inetAddr + "/30", "dev", inetVeth},
           {"ip", "-n", inet, "link", "set", inetVeth, "up"}}) {
    auto [out, ok] = sh(argv);
    ASSERT_TRUE(ok) << argv[1] << " " << argv[2] << ": " << out;
  }
  uint16_t webPort = 0;
  int webFd = -1;
  InNetns(inet, [&] { webFd = ListenTCP(inetAddr, &webPort); });
  ASSERT_GE(webFd, 0);
  FixedWeb web(webFd, "hello from inet");
  uint16_t loopPort = 0;
  int loopFd = ListenTCP("127.0.0.1", &loopPort);
  ASSERT_GE(loopFd, 0);
  FixedWeb loop(loopFd, "hello from the host");

  // The host's name service: dnsmasq knows the web server's name.
  uint16_t dnsPort = 0;
  {
    int probe = ListenTCP("127.0.0.1", &dnsPort);
    ::close(probe);
  }
  auto [dctx, dcancel] = norvak::base::WithCancel(norvak::base::Context::Background());
  Command dnsmasq(dctx, "dnsmasq",
                  {"-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                   "--port=" + std::to_string(dnsPort), "--pid-file=", "--local=/test/",
                   "--host-record=web.inet.test," + inetAddr});
  ASSERT_FALSE(dnsmasq.Start());
  struct StopDnsmasq {
    norvak::base::CancelFunc cancel;
    Command& c;
    ~StopDnsmasq() {
      cancel();
      c.Wait().IgnoreError();  // killed on purpose
    }
  } stopDnsmasq{dcancel, dnsmasq};

  // corehost's side: the virtual network on the VM folder's "usernet" socket, the two DNS
  // services and the HTTP proxy's service.
  auto network = norvak::corehost::usernet::Network::New(
      [] { return norvak::corehost::usernet::settings{"", "192.168.65.0/24", false}; });
  auto [hctx, hcancel] = norvak::base::WithCancel(norvak::base::Context::Background());
  struct StopHost {
    norvak::base::CancelFunc cancel;
    ~StopHost() { cancel(); }
  };
  std::list<norvak::base::Task> host;
  StopHost stopHost{hcancel};  // declared after the tasks: cancelled before they are joined
  auto usernetL = norvak::platform::ListenUnix((dir_ / "sockets" / "usernet.sock").string(), 0600, nullptr);
  ASSERT_TRUE(usernetL.ok());
  std::shared_ptr<norvak::platform::Listener> usernet = std::move(*usernetL);
  host.emplace_back("usernet", [&, usernet, hctx = hctx] {
    std::list<norvak::base::Task> links;
    while (true) {
      auto c = usernet->Accept(hctx);
      if (!c.ok()) break;
      std::shared_ptr<norvak::netconn::Conn> conn = norvak::netconn::FromPlatform(std::move(*c), "unix");
      links.emplace_back("link", [&, conn, hctx] { network->HandleLink(hctx, conn, "quarlen", nullptr).IgnoreError(); });
    }
  });
  norvak::grpcdns::Server systemDNS(
      norvak::grpcdns::SystemAnswerer([] { return norvak::grpcdns::Settings{"", "192.168.65.0/24"}; },
                                      norvak::grpcdns::ResolverQuery("127.0.0.1:" + std::to_string(dnsPort))),
      "system");
  norvak::grpcdns::Server internalDNS(
      norvak::grpcdns::InternalAnswerer([] { return norvak::grpcdns::Settings{"", "192.168.65.0/24"}; }), "internal");
  for (auto [server, file] : {std::pair<norvak::grpcdns::Server*, const char*>{&systemDNS, "dns.system.grpc.sock"},
                              {&internalDNS, "dns.internal.grpc.sock"}}) {
    int fd = ListenUnixSocket((dir_ / "sockets" / file).string());
    ASSERT_GE(fd, 0);
    host.emplace_back("dns", [server, fd, hctx = hctx] {
      server->ServeFd(hctx, fd).IgnoreError();
      ::close(fd);
    });
  }
  int proxyFd = ListenUnixSocket((dir_ / "sockets" / "http-proxy-restricted.sock").string());
  ASSERT_GE(proxyFd, 0);
  FixedWeb proxy(proxyFd, "hello from the host's HTTP proxy");

  auto backend = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string(), R"("SocksProxyPort":1080,)");
  BootWithoutEngine();
  if (HasFatalFailure()) return;
  std::string pid = std::to_string(pid1_);
  auto inVM = [&](const std::string& script) {
    return sh({"nsenter", "-t", pid, "-n", "-m", "--", "unshare", "-m", "sh", "-c", script});
  };

  // eth0 is the TAP link, configured from the handshake and the address plan.
  std::string addr;
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    addr = inVM("ip addr show eth0").first;
    return addr.find("inet 192.168.65.3/24") != std::string::npos;
  })) << addr;

  // The virtual network's DHCP server answers the VM's real client.
  auto [lease, leased] = inVM("udhcpc -i eth0 -n -q -f -t 5 -T 1 -s /bin/true 2>&1");
  EXPECT_TRUE(leased) << lease;
  EXPECT_NE(std::string::npos, lease.find("lease of 192.168.65.3 obtained")) << lease;

  // Names through the VM's DNS server, which listens on the services address.
  std::string resolv = "mount --bind /tmp/e2e-resolv.conf /etc/resolv.conf && ";
  {
    std::ofstream out(root_ + "/tmp/e2e-resolv.conf");
    out << "nameserver 192.168.65.7\n";
  }
  std::string url = norvak::base::Sprintf("http://web.inet.test:%d/", webPort);
  std::pair<std::string, bool> got;
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    got = inVM(resolv + "curl -sS --max-time 20 " + url + " 2>&1");
    return got.second;
  })) << got.first;
  EXPECT_EQ("hello from inet", got.first);

  // The SOCKS relay on the VM's loopback, published on the host.
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    got = inVM(resolv + "curl -sS --max-time 20 --socks5 127.0.0.1:1080 " + url + " 2>&1");
    return got.second;
  })) << got.first;
  EXPECT_EQ("hello from inet", got.first);
  std::string forwards = backend->Forwards();
  EXPECT_NE(std::string::npos, forwards.find("PUT {")) << forwards;
  for (const char* member : {R"("in_ip":"127.0.0.1")", R"("in_port":1080)", R"("out_ip":"127.0.0.1")",
                             R"("out_port":1080)", R"("proto":"tcp")"}) {
    EXPECT_NE(std::string::npos, forwards.find(member)) << forwards;
  }

  // Host services: the host's loopback behind the host's address, and the HTTP proxy's
  // service behind port 3128 of the services address.
  got = inVM(norvak::base::Sprintf("curl -sS --max-time 20 http://192.168.65.254:%d/ 2>&1", loopPort));
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("hello from the host", got.first);
  got = inVM("curl -sS --max-time 20 http://192.168.65.7:3128/ 2>&1");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("hello from the host's HTTP proxy", got.first);

  // The registry allow-list's control API, as corehost and the diagnostics reach it.
  std::string forwarder = (dir_ / "sockets" / "dns-forwarder.sock").string();
  EXPECT_EQ("200", Curl(forwarder, "POST", "/refresh").second);
  EXPECT_EQ("200", Curl(forwarder, "POST", "/diagnostics").second);

  auto [body, code] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", code);
  auto [ctx, cancel] = norvak::base::WithTimeout(norvak::base::Context::Background(), kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_EQ("power-off", ending->String());
  // The SOCKS port's publication was withdrawn on the way down.
  EXPECT_NE(std::string::npos, backend->Forwards().find("DELETE {")) << backend->Forwards();
  usernet->Close().IgnoreError();
  hcancel();
}

}  // namespace
