#include "worktable/pkg/manager/engine_socket_testing.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "base/strings.h"
#include "base/task.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::worktable::manager::testing {
namespace {

using engineclient::enginetest::Engine;

// A container of the engine on the default network, and its address.
base::Result<std::string> runOnTheBridge(Engine& engine) {
  if (auto id = engine.ImportBusybox("localhost/private-run:latest"); !id) return id.error();
  auto id = engine.Run({"run", "-d", "localhost/private-run:latest", "/bin/sleep", "600"});
  if (!id) return id.error();
  auto ip = engine.Run({"inspect", "-f", "{{.NetworkSettings.IPAddress}}", std::string(base::TrimSpace(*id))});
  if (!ip) return ip.error();
  return std::string(base::TrimSpace(*ip));
}

// An engine behind a private /run puts its containers on the machine's shared bridge beside
// every other engine's, so it must take their addresses from the machine's address book and not
// from a copy of its own: here its container is given an address first, and another engine's,
// outside, one just after.
TEST(PrivateRun, AnEngineInsideTakesItsAddressesFromTheMachinesBook) {
  if (!engineclient::enginetest::Available() || ::geteuid() != 0) GTEST_SKIP() << "no engine on this machine";
  platform::testing::TempDir runDir;
  std::promise<base::Result<std::string>> insideAddress;
  std::promise<void> compared;
  base::Task inside("private-run", [&] {
    if (base::Error err = EnterPrivateRun(runDir.path())) {
      insideAddress.set_value(err);
      return;
    }
    {
      auto engine = Engine::Start();
      if (!engine) {
        insideAddress.set_value(engine.error());
      } else {
        insideAddress.set_value(runOnTheBridge(**engine));
        compared.get_future().wait();
      }
    }
    LeavePrivateRun();
  });
  auto in = insideAddress.get_future().get();
  std::string out;
  {
    auto engine = Engine::Start();
    if (in.ok() && engine.ok()) {
      auto ip = runOnTheBridge(**engine);
      if (ip.ok()) out = *ip;
      EXPECT_TRUE(ip.ok()) << ip.error().Message();
    }
    EXPECT_TRUE(engine.ok()) << engine.error().Message();
  }
  compared.set_value();
  inside.Join();
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_NE(*in, "");
  EXPECT_NE(*in, out) << "two engines gave out one address on the shared bridge";
}

}  // namespace
}  // namespace norvak::worktable::manager::testing
