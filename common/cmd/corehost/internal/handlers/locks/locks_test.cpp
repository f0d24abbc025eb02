#include "common/cmd/corehost/internal/handlers/locks/locks.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::locks {
namespace {

class recordingLocks : public ContainersLocks {
 public:
  base::Error Lock(const base::Context&, const std::string& containerId, const std::string& path) override {
    calls.Add("lock " + containerId + " " + path);
    if (path == "/denied") return base::Errorf("locking directory %s for container %s: denied", path, containerId);
    return {};
  }
  base::Error Unlock(const base::Context&, const std::string& containerId) override {
    calls.Add("unlock " + containerId);
    return {};
  }
  std::vector<std::string> taken() { return calls.Taken(); }
  testing::Recorder calls;
};

class LockRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    Start({&handler}, "lock-routes");
  }
  std::shared_ptr<recordingLocks> table = std::make_shared<recordingLocks>();
  Handler handler{table};
};

TEST_F(LockRoutes, HostCallersLockAndUnlockVMCallersAreRefused) {
  CheckAccess({
      {"POST", "/locks/lock-directory", R"({"containerId":"c1","path":"/src"})", 200, 403},
      {"POST", "/locks/unlock-directories", R"("c1")", 200, 403},
  });
  EXPECT_EQ(table->taken(), (std::vector<std::string>{"lock c1 /src", "unlock c1"}));
}

TEST_F(LockRoutes, BadBodiesAnswer400AndFailuresTheirText) {
  struct Case {
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      {"/locks/lock-directory", "{", 400, ""},
      {"/locks/lock-directory", R"({"containerId":1})", 400, ""},
      {"/locks/unlock-directories", R"({"containerId":"c1"})", 400, ""},
      {"/locks/unlock-directories", "c1", 400, ""},
      {"/locks/lock-directory", R"({"containerId":"c2","path":"/denied"})", 500,
       "locking directory /denied for container c2: denied"},
  };
  for (const auto& c : cases) {
    auto a = Curl("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
  }
  EXPECT_EQ(table->taken(), std::vector<std::string>{"lock c2 /denied"});
}

TEST_F(LockRoutes, TheBackendClientReachesEveryRoute) {
  auto client = Client();
  auto ctx = base::Context::Background();
  EXPECT_FALSE(client->LockDirectory(ctx, {"c3", "/work"}));
  EXPECT_FALSE(client->UnlockDirectories(ctx, "c3"));
  EXPECT_EQ(table->taken(), (std::vector<std::string>{"lock c3 /work", "unlock c3"}));
}

}  // namespace
}  // namespace norvak::corehost::handlers::locks
