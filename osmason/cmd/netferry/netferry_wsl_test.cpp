// The VM link in WSL 2: corehost's session opens its stream through the WSL command (our
// stand-in), which runs netferry in the system's distribution, and netferry hands the stream to
// init's socket forwarder there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/process.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/socketforward/wsl.h"
#include "common/pkg/socketforward/session.h"
#include "osmason/pkg/init/socketforwarder/socketforwarder.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "tests/wsl_machine.h"

namespace {

using namespace norvak;

// The system's distribution, started; /run inside it is its own, reached from here through
// the root of its VM.
class NetferryInWSL : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
    if (!base::LookPath("busybox").ok()) GTEST_SKIP() << "no busybox";
    distro_ = std::make_unique<corehost::engines::testing::HostRootDistro>("/var/tmp/norvak-netferry-wsl-");
    ASSERT_FALSE(distro_->Register());
    name_ = distro_->Options().Distro;
    base::Command start(NORVAK_WSL_PATH, {"-d", name_, "-e", "true"});
    ASSERT_FALSE(start.Run());
    std::ifstream vmFile(distro_->RunDir() + "/vm");
    pid_t vm = 0;
    ASSERT_TRUE(vmFile >> vm);
    run_ = base::Sprintf("/proc/%d/root/run", vm);
  }

  std::unique_ptr<corehost::engines::testing::HostRootDistro> distro_;
  std::string name_, run_;
};

// The whole link: corehost's session takes its stream from netferry runs, init's socket
// forwarder (here, beside the distribution's /run) takes it over, and a dial of corehost's
// reaches a socket at the VM's end.
TEST_F(NetferryInWSL, CorehostsSessionDialsThroughInitsSocketForwarder) {
  platform::testing::TempDir dir;
  auto echo = platform::ListenUnix(dir.Join("echo.sock"), 0600, nullptr);
  ASSERT_TRUE(echo.ok());
  base::Task echoing("echo", [&] {
    auto c = (*echo)->Accept(base::Context::Background());
    if (!c.ok()) return;
    char buf[64];
    auto n = (*c)->Read(buf, sizeof buf);
    if (n.ok()) (*c)->Write(buf, *n).IgnoreError();  // the dialling side sees what came back
  });

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  osmason::init::socketforwarder::Config cfg;
  cfg.isWSL2 = true;
  cfg.guestServices = run_ + "/guest-services";
  cfg.hostServices = dir.Join("host-services");
  auto vmEnd = osmason::init::socketforwarder::startSocketForward(ctx, cfg);
  ASSERT_FALSE(vmEnd.err) << vmEnd.err.Message();
  base::Error vmErr;
  base::Task vmRun("init's socket forwarder", [&, ctx = ctx] { vmErr = vmEnd.run(ctx); });

  socketforward::GlobalOpts opts;
  opts.Listener = corehost::socketforward::NewWSLDistroListener(corehost::socketforward::NewCommandExec(NORVAK_WSL_PATH),
                                                                name_);
  opts.Addr = "listener://";
  opts.HostSockets = socketforward::HostSockets{};
  auto host = socketforward::SocketForward::New(std::move(opts));
  base::Task hostRun("corehost's session", [&, ctx = ctx] { host->Run(ctx).IgnoreError(); });

  auto [dialCtx, dialCancel] = base::WithTimeout(ctx, std::chrono::minutes(1));
  auto c = host->DialRemote(dialCtx, dir.Join("echo.sock"));
  dialCancel();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->Write("through netferry", 16).ok());
  char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    auto n = (*c)->Read(buf + got, sizeof buf - got);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got += *n;
  }
  EXPECT_EQ(std::string(buf, got), "through netferry");
  // netferry recorded itself where corehost told it to, inside the distribution.
  std::ifstream pidFile(run_ + "/netferry.pid");
  pid_t pid = 0;
  EXPECT_TRUE(pidFile >> pid);
  EXPECT_GT(pid, 0);
  (*c)->Close().IgnoreError();
  cancel();
  (*echo)->Close().IgnoreError();
  echoing.Join();
  hostRun.Join();
  vmRun.Join();
}

}  // namespace
