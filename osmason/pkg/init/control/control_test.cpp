/*
 * Drives the control server with curl over a real Unix socket. The fixture serves Run on a
 * background task with a stop function that merely counts, and with a lifecycle socket path where
 * nothing listens, so each shutdown takes the branch in which that call fails. The tests compare
 * curl's output and the count.
 */
#include "osmason/pkg/init/control/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/process.h"
#include "base/task.h"
#include "common/pkg/services/services.h"

namespace norvak::osmason::init::control {
namespace {

namespace fs = std::filesystem;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("control-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    sock_ = (dir_ / "control.sock").string();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The socket listens before the task starts, so a curl call can connect without waiting for
    // the server.
    auto l = services::ListenUnix(ctx, sock_);
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    run_ = base::Task("control", [this, ctx = ctx] {
      // The lifecycle server is down: its socket does not exist.
      control::Run(ctx, *listener_, [this] { stops_++; }, (dir_ / "lifecycle.sock").string()).IgnoreError();
    });
  }
  // The task uses listener_, dir_ and stops_, so it has to be joined before the folder goes and
  // the fixture is destroyed.
  void TearDown() override {
    cancel_();
    run_.Join();
    fs::remove_all(dir_);
  }
  // Returns standard output alone; with -w curl appends the status to the body, giving "shutdown
  // complete 200".
  std::string Curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s", "--max-time", "60", "--unix-socket", sock_};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    return c.Output().first;
  }

  fs::path dir_;
  std::string sock_;
  base::CancelFunc cancel_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Task run_;
  std::atomic<int> stops_{0};
};

TEST_F(ControlTest, ShutdownStopsTheServicesEvenWithoutTheLifecycleServer) {
  EXPECT_EQ("shutdown complete 200", Curl({"-w", " %{http_code}", "-X", "POST", "http://init/shutdown"}));
  EXPECT_EQ(1, stops_.load());
  // A second request runs the same steps again; the liveness check still answers.
  EXPECT_EQ("shutdown complete 200", Curl({"-w", " %{http_code}", "-X", "POST", "http://init/shutdown"}));
  EXPECT_EQ(2, stops_.load());
  EXPECT_EQ("200", Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://init/ping"}));
}

TEST_F(ControlTest, OnlyShutdownIsAnAction) {
  EXPECT_EQ("404", Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "http://init/reboot"}));
  EXPECT_EQ(0, stops_.load());
}

}  // namespace
}  // namespace norvak::osmason::init::control
