// init booted in the local VM by its launcher: its control API, log ring, pause and
// power-off, reached from outside through the VM's socket folder and root; afterwards
// nothing of it is left on the machine.
#include <gtest/gtest.h>

#include "osmason/cmd/init/localvm_test.h"

namespace initvmtest {
namespace {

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
  // published ports dials the host's data connection from the start; the certificates come over
  // init's own service of the backend. Each is looked for from the ring's first line: the tasks
  // log side by side.
  for (const char* line :
       {"nothing is trimmed", "tunnelry-data.sock for data connection", "installed TLS certificates"}) {
    RingReader from_start(root_ + "/run/guest-services/memlogdq.sock", "dump-and-follow");
    ASSERT_TRUE(from_start.ok());
    EXPECT_NE("", from_start.Until(line)) << line;
  }

  // A process inside the VM, in the VM's root cgroup, ticking into the VM's /tmp.
  nsenter_ = std::make_unique<Command>(
      "nsenter", std::vector<std::string>{"-t", std::to_string(pid1_), "-m", "-p", "--", "sh", "-c",
                                          "echo $$ > /sys/fs/cgroup/freezer/cgroup.procs && "
                                          "echo $$ > /sys/fs/cgroup/unified/cgroup.procs && exec sh -c "
                                          "'while :; do echo x >> /tmp/ticks; sleep 0.01; done'"});
  ASSERT_TRUE(nsenter_->Start().ok());
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return !Children(nsenter_->Pid()).empty(); }));
  ticker_ = Children(nsenter_->Pid()).front();
  auto ticks = [&] { return Slurp(root_ + "/tmp/ticks").size(); };
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return ticks() > 0; }));

  std::string procd = root_ + "/run/guest-services/procd.sock";
  ASSERT_EQ("200", Curl(procd, "POST", "/pause").second);
  // Beside the v1 controllers the pause freezes in the unified hierarchy, where the engine's
  // runtime makes the containers' cgroups; the kernel freezes the processes moved into its
  // frozen cgroup a moment later.
  std::string unified;
  for (const std::string& d : vm_->CgroupDirs()) {
    if (norvak::base::Contains(d, "/unified")) unified = d;
  }
  ASSERT_FALSE(unified.empty()) << "the VM has no cgroup of the unified hierarchy";
  fs::path paused = fs::path(unified) / "procd-paused";
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return norvak::base::Contains(Slurp(paused / "cgroup.events"), "frozen 1"); }))
      << Slurp(paused / "cgroup.events");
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

}  // namespace
}  // namespace initvmtest
