#include "common/cmd/shellgate/operations/operations.h"

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::shellgate::operations {
namespace {

// A backend whose flat settings are `settings` (empty: the read fails) and which records switches.
class OperationsTest : public ipc::testing::IPCTest {
 protected:
  void serve(std::string settings) {
    auto* server = MakeServer("shellgate-test-server", "backend");
    server->GET("/app/settings/flat", [settings](ipc::Session& s) -> base::Error {
      if (settings.empty()) return base::Error::New("settings are locked");
      return s.JsonResponse(base::json::Any::parse(settings));
    });
    server->POST("/engine/switch", [this](ipc::Session& s) -> base::Error {
      std::lock_guard lock(m_);
      switches_.push_back(s.Context().Body());
      return s.OK();
    });
    ServePipe(*server, "shellgate-test");
    client_ = backend::NewClientForPath("shellgate", R"(\\.\pipe\shellgate-test)");
  }
  std::vector<std::string> switches() {
    std::lock_guard lock(m_);
    return std::exchange(switches_, {});
  }
  std::unique_ptr<backend::Client> client_;
  std::mutex m_;
  std::vector<std::string> switches_;
};

TEST_F(OperationsTest, SwitchesSendARequestOnlyWhenTheOtherEngineIsCurrent) {
  using Op = std::pair<bool, base::Error> (*)(const base::Context&, backend::Client&);
  struct Case {
    std::string name;
    std::string settings;
    Op op;
    bool switched;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"linux while linux", R"({"useWindowsContainers":false})", SwitchLinuxEngine, false, {}},
      {"linux while windows", R"({"useWindowsContainers":true})", SwitchLinuxEngine, true, {R"({"mode":"linux"})"}},
      {"windows while linux", R"({"useWindowsContainers":false})", SwitchWindowsEngine, true, {R"({"mode":"windows"})"}},
      {"windows while windows", R"({"useWindowsContainers":true})", SwitchWindowsEngine, false, {}},
      {"toggle from windows", R"({"useWindowsContainers":true})", SwitchDaemon, true, {R"({"mode":"linux"})"}},
      // Unreadable settings read as the Linux engine being current.
      {"toggle without settings", "", SwitchDaemon, true, {R"({"mode":"windows"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    serve(c.settings);
    auto [switched, err] = c.op(base::Context::Background(), *client_);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(switched, c.switched);
    EXPECT_EQ(switches(), c.sent);
  }
}

TEST_F(OperationsTest, SharedFoldersArePrintedOnOneLine) {
  serve(R"({"filesharingDirectories":["/Users","/work dir"]})");
  std::ostringstream out;
  EXPECT_FALSE(GetFileSharingDirectories(out, *client_));
  EXPECT_EQ(out.str(), "/Users,/work dir\n");
  TearDown();
  SetUp();
  serve(R"({"filesharingDirectories":[]})");
  std::ostringstream empty;
  EXPECT_FALSE(GetFileSharingDirectories(empty, *client_));
  EXPECT_EQ(empty.str(), "\n");
  TearDown();
  SetUp();
  serve("");
  std::ostringstream none;
  auto err = GetFileSharingDirectories(none, *client_);
  EXPECT_EQ(err.Message(), "failed to get settings: settings are locked");
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace norvak::shellgate::operations
