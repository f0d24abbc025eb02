#include "common/cmd/corehost/internal/wasm/wasm.h"

#include <gtest/gtest.h>

#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::wasm {
namespace {

// Records the announced states; refuses the one named.
class recordingListener : public HandleWasmEventListener {
 public:
  explicit recordingListener(std::string refuse = "") : refuse(std::move(refuse)) {}
  base::Error HandleWasmEvent(const std::string& state) override {
    std::lock_guard l(m);
    states.push_back(state);
    if (state == refuse) return base::Error::New("stream closed");
    return {};
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return states;
  }

 private:
  std::mutex m;
  std::string refuse;
  std::vector<std::string> states;
};

// A lifecycle server on its pipe that answers the runtime routes with the given status.
class WasmManagerTest : public ipc::testing::IPCTest {
 protected:
  void serve(int status) {
    auto* server = MakeServer("VMNorvakdAPI", "lifecycle-server");
    auto answer = [this, status](const char* what) {
      return [this, status, what](ipc::Session& s) -> base::Error {
        {
          std::lock_guard l(m);
          asked.push_back(what);
        }
        if (status == 200) return s.OK();
        return s.Error(ipc::Error(status, base::Error::New("shims image missing")));
      };
    };
    server->POST("/wasm/runtimes", answer("install"));
    server->DELETE("/wasm/runtimes", answer("uninstall"));
    ServePipe(*server, "norvakLifecycleServer");
  }
  std::shared_ptr<osmason::common::client::Client> client() {
    return osmason::common::client::NewClientForPath("WasmManager", "\\\\.\\pipe\\norvakLifecycleServer",
                                                     {ipc::WithPingDisabled()});
  }
  std::mutex m;
  std::vector<std::string> asked;
};

TEST_F(WasmManagerTest, InstallAnnouncesItsProgress) {
  struct Case {
    std::string name;
    int status;
    std::string refuse;
    std::vector<std::string> states;
    std::vector<std::string> asked;
    std::string err;  // "" for success
  } cases[] = {
      {"installed", 200, "", {"installing", "installed"}, {"install"}, ""},
      {"the server fails", 500, "", {"installing", "error"}, {"install"}, "shims image missing"},
      {"nothing is installed when the first event fails", 200, "installing", {"installing"}, {},
       "sending installing event: stream closed"},
      {"the error event fails", 500, "error", {"installing", "error"}, {"install"},
       "sending error event: stream closed"},
      {"the installed event fails", 200, "installed", {"installing", "installed"}, {"install"},
       "sending installed event: stream closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    asked.clear();
    serve(c.status);
    auto listener = std::make_shared<recordingListener>(c.refuse);
    Manager manager(listener, client());
    base::Error err = manager.Install();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
    EXPECT_EQ(listener->seen(), c.states);
    std::lock_guard l(m);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(WasmManagerTest, UninstallAnnouncesNothing) {
  serve(500);
  auto listener = std::make_shared<recordingListener>();
  Manager manager(listener, client());
  base::Error err = manager.Uninstall();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("shims image missing"), std::string::npos) << err.Message();
  EXPECT_TRUE(listener->seen().empty());
}

}  // namespace
}  // namespace norvak::corehost::wasm
