#include "common/pkg/proxy/proxycontrol/proxycontrol.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testmain/wait.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"

namespace norvak::proxy::proxycontrol {
namespace {

class ProxyControlTest : public ipc::testing::IPCTest {};

// Waits (bounded) until the lock shows `locked`.
bool AwaitLock(const lock::Handler& h, bool locked) {
  return testmain::WaitUntil([&] { return h.IsLocked() == locked; });
}

TEST_F(ProxyControlTest, FollowsPublishedStatesAndSkipsUnknownOnes) {
  auto* backend_server = MakeServer("backend-test-server", "backend");
  auto& push = ipc::ipcstream::PushEventsChan(*backend_server, "/proxy-control");
  // Published before the control server starts: it catches up from the stream's history.
  ASSERT_FALSE(push.Send(ipc::ipcstream::NewEvent("proxy", "", base::json::Any::parse(R"({"Locked":true})"))));
  ServePipe(*backend_server, "backend-test");
  std::shared_ptr<backend::Client> client = backend::NewClientForPath("proxy-test", R"(\\.\pipe\backend-test)");
  auto lock = std::make_shared<lock::Handler>();
  auto listener = platform::ListenPipe("//./pipe/proxy-control-test");
  ASSERT_TRUE(listener.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto server = StartControlServer(ctx, lock, std::move(*listener), client);
  EXPECT_TRUE(AwaitLock(*lock, true));

  struct Step {
    std::string content;  // the event's content as JSON
    bool locked;          // the lock's state afterwards
    bool skipped;         // not a state: warned about, the lock keeps its state
  };
  const std::vector<Step> steps = {
      {R"({"Locked":false,"Reason":"unknown members are ignored"})", false, false},
      {R"({"Locked":true})", true, false},
      {R"("unlocked")", true, true},
      {R"({"Locked":"no"})", true, true},
      {R"([false])", true, true},
      {R"(null)", false, false},  // empty content is an unlocked state
  };
  auto& log = ipc::testing::CapturedLog::Get();
  size_t warnings = log.Matching({"unknown proxy state"}).size();
  for (const auto& s : steps) {
    ASSERT_FALSE(push.Send(ipc::ipcstream::NewEvent("proxy", "", base::json::Any::parse(s.content))));
    if (s.skipped) {
      EXPECT_EQ(log.WaitCount({"unknown proxy state"}, ++warnings), warnings) << s.content;
      EXPECT_EQ(lock->IsLocked(), s.locked) << s.content;
    } else {
      EXPECT_TRUE(AwaitLock(*lock, s.locked)) << s.content;
    }
  }
  cancel();
  server.reset();
}

}  // namespace
}  // namespace norvak::proxy::proxycontrol
