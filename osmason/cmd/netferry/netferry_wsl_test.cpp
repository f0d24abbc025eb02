// corehost's end of the VM link in WSL 2, as corehost's socket forwarder opens it: the WSL
// command (our stand-in) runs netferry in the system's distribution, and netferry hands the
// stream to init's socket forwarder there, through which bytes then pass both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/socketforward/wsl.h"
#include "osmason/pkg/common/socket/socket.h"
#include "osmason/pkg/init/socketforwarder/socketforwarder.h"
#include "tests/wsl_machine.h"

namespace {

using namespace norvak;

TEST(NetferryInWSL, CorehostsStreamReachesInitsSocketForwarder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
  if (!base::LookPath("busybox").ok()) GTEST_SKIP() << "no busybox";
  corehost::engines::testing::HostRootDistro distro("/var/tmp/norvak-netferry-wsl-");
  ASSERT_FALSE(distro.Register());
  const std::string name = distro.Options().Distro;
  base::Command start(NORVAK_WSL_PATH, {"-d", name, "-e", "true"});
  ASSERT_FALSE(start.Run());
  std::ifstream vmFile(distro.RunDir() + "/vm");
  pid_t vm = 0;
  ASSERT_TRUE(vmFile >> vm);

  // init's receiver in the distribution's own /run, reached through its root.
  auto unix = osmason::common::socket::listenAFUnix(base::Sprintf("/proc/%d/root/run/guest-services/%s", vm,
                                                                  osmason::init::socketforwarder::kHandOverSocket));
  ASSERT_TRUE(unix.ok()) << unix.error().Message();
  auto receiver = osmason::init::socketforwarder::NewReceiveFDsListener(std::move(*unix));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto exec = corehost::socketforward::NewCommandExec(NORVAK_WSL_PATH);
  auto host = corehost::socketforward::ConnectWSLDistro(ctx, *exec, name);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  auto vmEnd = receiver->Accept(base::Context::Background());
  ASSERT_TRUE(vmEnd.ok()) << vmEnd.error().Message();

  char buf[5];
  ASSERT_TRUE((*host)->Write("hello", 5).ok());
  ASSERT_TRUE((*vmEnd)->Read(buf, 5).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_TRUE((*vmEnd)->Write("again", 5).ok());
  ASSERT_TRUE((*host)->Read(buf, 5).ok());
  EXPECT_EQ(std::string(buf, 5), "again");

  // netferry recorded itself where corehost told it to, inside the distribution.
  std::ifstream pidFile(base::Sprintf("/proc/%d/root/run/netferry.pid", vm));
  std::string pid;
  EXPECT_TRUE(pidFile >> pid);
  EXPECT_FALSE(pid.empty());
  (void)(*vmEnd)->Close();
  (void)(*host)->Close();
  cancel();
}

}  // namespace
