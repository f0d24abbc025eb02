#include "platform/localvm/localvm.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testmain/wait.h"
#include "platform/conn.h"

namespace norvak::platform::localvm {
namespace {

constexpr const char* kSocket = "testinit.sock";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> Lines(const std::string& text, const std::string& containing) {
  std::set<std::string> out;
  for (auto& l : base::Split(text, "\n")) {
    if (l.find(containing) != std::string::npos) out.insert(l);
  }
  return out;
}

// One request to the test init over its socket; empty when nobody answers.
std::string Request(const std::string& socket_dir, const std::string& line) {
  std::string path = socket_dir + "/" + kSocket;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  std::string req = line + "\n";
  EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The namespaces a process is in, by inode text ("mnt:[4026532...]").
std::set<std::string> Namespaces(pid_t pid) {
  std::set<std::string> out;
  for (const char* ns : {"mnt", "pid", "net", "uts", "ipc", "cgroup"}) {
    char buf[64] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/ns/" + ns;
    if (readlink(link.c_str(), buf, sizeof buf - 1) > 0) out.insert(buf);
  }
  return out;
}

// Processes of this machine in any of the namespaces given.
std::vector<pid_t> ProcessesIn(const std::set<std::string>& namespaces) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (auto* e = readdir(d)) {
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    for (auto& ns : Namespaces(p)) {
      if (namespaces.count(ns)) {
        out.push_back(p);
        break;
      }
    }
  }
  closedir(d);
  return out;
}

// Cgroups left by a test run that was killed before its teardown ("norvak-vm-t<pid>-<n>" of a
// process that is gone), so that one killed run does not litter the machine for good.
void RemoveLeftovers() {
  auto hs = OwnHierarchies();
  if (!hs.ok()) return;
  for (auto& h : *hs) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(h.Dir, ec)) {
      std::string name = e.path().filename();
      if (!base::HasPrefix(name, "norvak-vm-t")) continue;
      pid_t owner = atoi(name.c_str() + strlen("norvak-vm-t"));
      if (owner <= 0 || std::filesystem::exists("/proc/" + std::to_string(owner))) continue;
      if (CgroupProcesses(e.path()).empty()) RemoveCgroupTree(e.path()).IgnoreError();
    }
  }
}

class LocalVMTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { RemoveLeftovers(); }

  void SetUp() override {
    static int seq = 0;
    name_ = "t" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    dir_ = "/tmp/norvak-localvm-test-" + name_;
    std::filesystem::create_directories(dir_ + "/data");
    mounts_before_ = Lines(ReadAll("/proc/self/mountinfo"), dir_);
  }

  void TearDown() override {
    vm_.reset();  // kills and cleans up whatever a failed test left
    for (int fd : pinned_) close(fd);
    pinned_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Config MakeConfig(std::vector<std::string> extra_args = {}) {
    Config c;
    c.Name = name_;
    c.StateDir = dir_ + "/state";
    c.SocketDir = dir_ + "/sockets";
    c.DataDir = dir_ + "/data";
    c.ProgramsDir = NORVAK_VM_PROGRAMS_DIR;
    c.InitPath = std::string(kVMProgramsDir) + "/bin/localvm_testinit";
    c.InitArgs = {kSocket};
    // The VM does not see the build folder (its /tmp is its own, and so is a real VM's
    // image): its programs run from their own folder all the same.
    std::filesystem::create_directories(dir_ + "/empty");
    c.Binds = {{dir_ + "/empty", std::filesystem::canonical(NORVAK_BUILD_DIR)}};
    for (auto& a : extra_args) c.InitArgs.push_back(a);
    c.KillWithLauncher = true;
    return c;
  }

  // Launches and awaits the init's socket.
  void Boot(Config c) {
    auto vm = VM::Launch(std::move(c));
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    vm_ = std::move(*vm);
    namespaces_ = Namespaces(vm_->Pid());
    // Held open, the VM's namespaces keep their numbers until the checks are done: a
    // namespace made meanwhile by anyone else cannot take one over.
    for (const char* ns : {"mnt", "pid", "net", "uts", "ipc", "cgroup"}) {
      pinned_.push_back(open(("/proc/" + std::to_string(vm_->Pid()) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    }
    // Ready once it answers; a VM that ends first never will.
    ASSERT_TRUE(testmain::WaitUntil([&] { return vm_->Ended() || !Request(vm_->config().SocketDir, "ping").empty(); }));
    ASSERT_FALSE(vm_->Ended()) << "the VM ended before it was ready: " << vm_->Ended()->String();
    ASSERT_EQ(Request(vm_->config().SocketDir, "ping"), "pong 1");
  }

  std::string Ask(const std::string& line) { return Request(vm_->config().SocketDir, line); }

  // The machine as before the VM: no mount, cgroup, process, namespace or socket left.
  void ExpectNothingLeft() {
    auto dirs = vm_->CgroupDirs();
    auto socket_dir = vm_->config().SocketDir;
    pid_t pid = vm_->Pid();
    EXPECT_FALSE(vm_->Cleanup()) << "cleanup";
    EXPECT_EQ(Lines(ReadAll("/proc/self/mountinfo"), dir_), mounts_before_);
    for (auto& d : dirs) EXPECT_FALSE(std::filesystem::exists(d)) << d;
    EXPECT_THAT(ProcessesIn(namespaces_), testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/ns"));
    for (auto& e : std::filesystem::directory_iterator(socket_dir)) {
      EXPECT_FALSE(std::filesystem::is_socket(e.path())) << e.path();
    }
    EXPECT_FALSE(std::filesystem::exists(vm_->config().StateDir + "/upper"));
  }

  std::string name_, dir_;
  std::set<std::string> mounts_before_;
  std::set<std::string> namespaces_;
  std::vector<int> pinned_;
  std::unique_ptr<VM> vm_;
};

TEST_F(LocalVMTest, TheVMSeesItsOwnMachine) {
  Config config = MakeConfig();
  std::filesystem::create_directories(dir_ + "/share/sub");
  std::ofstream(dir_ + "/share/sub/from-host") << "host";
  const std::string shared = "/mnt/norvak-localvm-" + name_ + "/share";
  config.Binds.push_back({dir_ + "/share", shared});
  config.KernelCommandLine = "console=hvc0 tunnelry.connect=connect://2/1999";
  ASSERT_NO_FATAL_FAILURE(Boot(config));
  EXPECT_EQ(Ask("hostname"), name_);
  // The kernel command line is the one its hypervisor gave it, and stays so.
  EXPECT_EQ(Ask("read /proc/cmdline"), "console=hvc0 tunnelry.connect=connect://2/1999\n");
  EXPECT_THAT(Ask("write /proc/cmdline x"), testing::StartsWith("error"));

  // /dev holds only what the VM needs; only the standard nodes are open to everyone.
  EXPECT_EQ(Ask("ls /dev"), "fd full fuse mqueue net null ptmx pts random shm stderr stdin stdout tty urandom zero");
  struct NodeCase {
    const char* path;
    const char* mode;
  };
  for (auto& c : {NodeCase{"/dev/null", "20666"}, {"/dev/zero", "20666"}, {"/dev/full", "20666"},
                  {"/dev/random", "20666"}, {"/dev/urandom", "20666"}, {"/dev/tty", "20666"},
                  {"/dev/fuse", "20600"}, {"/dev/net/tun", "20600"}, {"/dev/ptmx", "120777"},
                  {"/dev/pts/ptmx", "20666"}, {"/dev", "40755"}}) {
    EXPECT_EQ(Ask(std::string("stat ") + c.path), c.mode) << c.path;
  }

  // Its cgroups are the root of its own cgroup namespace, grouped as the host groups them.
  for (auto& line : base::Split(std::string(base::TrimSpace(Ask("read /proc/self/cgroup"))), "\n")) {
    EXPECT_TRUE(base::HasSuffix(line, ":/")) << line;
  }
  auto hs = OwnHierarchies();
  ASSERT_TRUE(hs.ok());
  std::vector<std::string> names;
  for (auto& h : *hs) names.push_back(h.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Ask("ls /sys/fs/cgroup"), base::Join(names, " "));
  EXPECT_THAT(Ask("write /sys/fs/cgroup/x y"), testing::StartsWith("error"));

  // Machine-wide settings are out of reach: /proc/sys is read-only but for the VM's own
  // network namespace, and the capabilities to set the clock or load modules are gone.
  EXPECT_THAT(Ask("write /proc/sys/kernel/hostname other"), testing::StartsWith("error"));
  EXPECT_THAT(Ask("write /proc/sysrq-trigger h"), testing::StartsWith("error"));
  EXPECT_EQ(Ask("write /proc/sys/net/ipv4/ip_forward 1"), "ok");
  EXPECT_EQ(Ask("read /proc/sys/net/ipv4/ip_forward"), "1\n");
  // Its own loopback is up (services in the VM answer on 127.0.0.1).
  EXPECT_EQ(Ask("read /sys/class/net/lo/flags"), "0x9\n");
  for (auto& line : base::Split(Ask("read /proc/self/status"), "\n")) {
    if (!base::HasPrefix(line, "CapBnd:") && !base::HasPrefix(line, "CapEff:")) continue;
    uint64_t caps = std::stoull(std::string(base::TrimSpace(line.substr(7))), nullptr, 16);
    EXPECT_EQ(caps & (1ull << 25), 0u) << line;  // CAP_SYS_TIME
    EXPECT_EQ(caps & (1ull << 16), 0u) << line;  // CAP_SYS_MODULE
    EXPECT_NE(caps & (1ull << 21), 0u) << line;  // CAP_SYS_ADMIN stays: init mounts
  }

  // Its programs folder is the VM image's: read-only.
  EXPECT_THAT(Ask(std::string("write ") + kVMProgramsDir + "/bin/x y"), testing::StartsWith("error"));

  // Run state is its own; /proc shows only its processes.
  EXPECT_EQ(Ask("ls /run"), "vsock");
  EXPECT_EQ(Ask("ls /var/lib/cni"), "");
  EXPECT_EQ(Ask("read /proc/1/comm"), "localvm_testini\n");
  EXPECT_THAT(Ask("read /proc/self/mountinfo"), testing::Not(testing::HasSubstr("/run/netns")));

  // Writes land in the VM's upper layer, never in the lower one; the data folder is shared.
  std::string marker = "/etc/norvak-localvm-" + name_;
  EXPECT_EQ(Ask("write " + marker + " hello"), "ok");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ReadAll(dir_ + "/state/upper" + marker), "hello");
  EXPECT_EQ(Ask("write /var/lib/norvak-data/f shared"), "ok");
  EXPECT_EQ(ReadAll(dir_ + "/data/f"), "shared");
  // A bound host folder is the same folder on both sides.
  EXPECT_EQ(Ask("read " + shared + "/sub/from-host"), "host");
  EXPECT_EQ(Ask("write " + shared + "/sub/from-vm vm"), "ok");
  EXPECT_EQ(ReadAll(dir_ + "/share/sub/from-vm"), "vm");

  ASSERT_FALSE(vm_->Kill(base::Context::Background()));
  EXPECT_EQ(vm_->Ended()->kind, Ending::Kind::Killed);
  ExpectNothingLeft();
}

TEST_F(LocalVMTest, EndingsAreReportedAndLeaveNothingBehind) {
  struct Case {
    const char* request;
    Ending::Kind kind;
    int code;
    const char* text;
  };
  for (auto& c : {Case{"poweroff", Ending::Kind::PowerOff, SIGINT, "power-off"},
                  Case{"exit 3", Ending::Kind::Exited, 3, "exit status 3"}}) {
    SCOPED_TRACE(c.request);
    ASSERT_NO_FATAL_FAILURE(Boot(MakeConfig()));
    // Processes that outlive init end with its namespace.
    EXPECT_GT(atoi(Ask("spawn").c_str()), 1);
    EXPECT_EQ(Ask(c.request), "ok");
    auto ending = vm_->Wait(base::Context::Background());
    ASSERT_TRUE(ending.ok()) << ending.error().Message();
    EXPECT_EQ(ending->kind, c.kind);
    EXPECT_EQ(ending->code, c.code);
    EXPECT_EQ(ending->String(), c.text);
    ExpectNothingLeft();
    TearDown();
    SetUp();
  }
}

TEST_F(LocalVMTest, PauseStopsTheVMAndUnpauseResumesIt) {
  ASSERT_NO_FATAL_FAILURE(Boot(MakeConfig({"/var/lib/norvak-data/counter"})));
  auto counter = [&] { return ReadAll(dir_ + "/data/counter"); };
  auto advances = [&] {
    std::string first = counter();
    return testmain::WaitUntil([&] { return counter() != first; }, std::chrono::seconds(10));
  };
  ASSERT_TRUE(advances());

  ASSERT_FALSE(vm_->Pause(base::Context::Background()));
  EXPECT_EQ(base::TrimSpace(ReadAll(vm_->FreezerDir() + "/freezer.state")), "FROZEN");
  // Frozen, the counter stands still (the kernel has stopped every task of the VM).
  std::string frozen = counter();
  // Time for the counter to move if the freeze had missed a task: that it does not is the point.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counter(), frozen);

  ASSERT_FALSE(vm_->Unpause());
  EXPECT_TRUE(advances());

  // A paused VM is killed all the same: the kill thaws it first.
  ASSERT_FALSE(vm_->Pause(base::Context::Background()));
  ASSERT_FALSE(vm_->Kill(base::Context::Background()));
  EXPECT_EQ(vm_->Ended()->kind, Ending::Kind::Killed);
  ExpectNothingLeft();
}

TEST_F(LocalVMTest, SocketsOfTheVMFolderAreKeptWhileSomeoneListens) {
  // A host service forwarded into the VM listens in the same folder: it outlives the VM.
  Config c = MakeConfig();
  std::filesystem::create_directories(c.SocketDir);
  auto ln = platform::ListenUnix(c.SocketDir + "/host.sock", 0600, nullptr);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  ASSERT_NO_FATAL_FAILURE(Boot(c));
  ASSERT_FALSE(vm_->Kill(base::Context::Background()));
  ASSERT_FALSE(vm_->Cleanup());
  EXPECT_TRUE(std::filesystem::exists(c.SocketDir + "/host.sock"));
  EXPECT_FALSE(std::filesystem::exists(c.SocketDir + "/" + kSocket));
  (*ln)->Close().IgnoreError();
}

TEST_F(LocalVMTest, FailedLaunchesLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    const char* error;
  };
  std::vector<Case> cases = {
      {"init missing from the programs folder", [](Config& c) { c.InitPath = std::string(kVMProgramsDir) + "/bin/none"; },
       "launching the local VM: starting /opt/norvak/bin/none: no such file or directory"},
      {"missing programs folder", [&](Config& c) { c.ProgramsDir = dir_ + "/no-programs"; },
       "binding the VM's programs folder"},
      {"name with a slash", [](Config& c) { c.Name = "../x"; }, "invalid VM name \"../x\""},
      {"layer with a comma", [](Config& c) { c.LowerDir = "/a,b"; }, "cannot be an overlay layer"},
      {"relative data mount point", [](Config& c) { c.DataMountPoint = "data"; }, "invalid data mount point"},
      {"missing lower layer", [](Config& c) { c.LowerDir = "/nonexistent-lower"; }, "mounting the overlay root"},
      {"relative bind target", [&](Config& c) { c.Binds = {{dir_ + "/data", "mnt/data"}}; }, "invalid bind"},
      // A folder of the VM's own files (a kept upper layer) that links elsewhere would put the
      // mount point (and the folders made on the way) outside the VM's root.
      {"bind target through a link",
       [&](Config& c) {
         c.KeepUpper = true;
         std::filesystem::create_directories(c.StateDir + "/upper");
         std::filesystem::create_directory_symlink(dir_ + "/outside", c.StateDir + "/upper/norvak-link");
         c.Binds = {{dir_ + "/data", "/norvak-link/data"}};
       },
       "not a directory"},
  };
  std::filesystem::create_directories(dir_ + "/outside");
  auto hs = OwnHierarchies();
  ASSERT_TRUE(hs.ok());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = MakeConfig();
    c.change(config);
    auto vm = VM::Launch(config);
    ASSERT_FALSE(vm.ok());
    EXPECT_THAT(base::ToLower(vm.error().Message()), testing::HasSubstr(base::ToLower(c.error)));
    for (auto& h : *hs) EXPECT_FALSE(std::filesystem::exists(h.Dir + "/norvak-vm-" + name_)) << h.Dir;
    EXPECT_EQ(Lines(ReadAll("/proc/self/mountinfo"), dir_), mounts_before_);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/outside"));
  }
}

TEST_F(LocalVMTest, ASecondVMOfTheSameNameIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Boot(MakeConfig()));
  Config other = MakeConfig();
  other.StateDir = dir_ + "/state2";
  auto second = VM::Launch(other);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().Message(), testing::HasSubstr("is already running"));
  // The refused launch left the running VM's cgroups alone.
  EXPECT_EQ(Ask("ping"), "pong 1");
  for (auto& d : vm_->CgroupDirs()) EXPECT_TRUE(std::filesystem::exists(d)) << d;
}

// A VM whose launcher died leaves its overlay's folders as they were; the next VM on the same
// state folder starts from a fresh writable layer all the same, and boots.
TEST_F(LocalVMTest, AVMLeftByAnUncleanEndIsLaunchedAfresh) {
  ASSERT_NO_FATAL_FAILURE(Boot(MakeConfig()));
  ASSERT_EQ(Ask("write /etc/left-behind yes"), "ok");
  ASSERT_EQ(kill(vm_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(vm_->Wait(base::Context::Background()).ok());
  // What the launcher's cleanup would have removed, kept aside and put back after it.
  const std::string state = dir_ + "/state", kept = dir_ + "/kept";
  namespace fs = std::filesystem;
  fs::create_directories(kept);
  for (const char* sub : {"upper", "work"}) {
    fs::copy(state + "/" + sub, kept + "/" + sub, fs::copy_options::recursive);
  }
  vm_.reset();
  for (const char* sub : {"upper", "work"}) {
    fs::remove_all(state + "/" + sub);
    fs::rename(kept + "/" + sub, state + "/" + sub);
  }
  ASSERT_TRUE(fs::exists(state + "/upper/etc/left-behind"));
  ASSERT_NO_FATAL_FAILURE(Boot(MakeConfig()));
  EXPECT_THAT(Ask("read /etc/left-behind"), testing::StartsWith("error"));
}

}  // namespace
}  // namespace norvak::platform::localvm
