#include "win/backend/vm/vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "standins/computeservice/computeservice.h"
#include "win/backend/hcslib/hcslib.h"

namespace norvak::win::backend::vm {
namespace {

using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();

// The backend's event route, recording what it is told.
class Backend {
 public:
  explicit Backend(const std::string& pipe) {
    server_ = ipc::NewServer("backend", "backend");
    server_->POST("/events", [this](ipc::Session& s) {
      norvak::backend::events::Event ev;
      if (auto err = s.Bind(ev)) return s.BadRequest(err);
      // Requests are handled away from the test's own thread, so events is only touched under m.
      std::lock_guard l(m);
      events.push_back(ev);
      return s.OK();
    });
    auto l = platform::ListenPipe(pipe);
    if (!l.ok()) return;
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(kBg);
    cancel_.Reset(cancel);
    // The context is copied into the task, which goes on running after the constructor has
    // returned.
    task_ = base::Task("backend", [this, ctx = ctx] { server_->Run(ctx, *listener_).IgnoreError(); });
  }
  ~Backend() {
    // Cancel must come before Join: the server runs until its context ends, and Join would
    // otherwise wait for it without end.
    cancel_.Cancel();
    task_.Join();
  }
  std::mutex m;
  std::vector<norvak::backend::events::Event> events;

 private:
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::ScopedCancel cancel_;
  base::Task task_;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
    computesystem::SetComputeService(service);
  }
  // The service is set globally, so it is taken out again before the next test.
  void TearDown() override { computesystem::SetComputeService(nullptr); }
  void awaitState(const std::string& state) {
    EXPECT_TRUE(testmain::WaitUntil([&] { return service->State(hcslib::kVMID) == state; })) << state;
  }
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::shared_ptr<standins::computeservice::Service> service = std::make_shared<standins::computeservice::Service>();
  const std::string pipe = R"(\\.\pipe\vm-runner-backend)";
};

TEST_F(RunnerTest, RunsUntilCancelledOrTheVMEnds) {
  Backend backend(pipe);
  auto client = norvak::backend::NewClientForPath("vm", pipe);
  for (bool cancelIt : {true, false}) {
    SCOPED_TRACE(cancelIt ? "cancelled" : "the VM ends");
    auto [ctx, cancel] = base::WithCancel(kBg);
    // Starts as a failure, so the check below passes only if StartWith really returned without an
    // error.
    base::Error err = base::Error::New("not returned");
    base::Task run("run", [&, ctx = ctx] { err = StartWith(ctx, *client, dir.path(), 1024, 2, 64); });
    // Ending the run before the VM is up would test a cancelled start instead of a cancelled wait.
    awaitState("running");
    if (cancelIt) cancel();
    else service->ExitSystem(hcslib::kVMID, computesystem::kUnexpectedExit);
    run.Join();
    // Ends the context in the second round too, where nothing has cancelled it yet.
    cancel();
    EXPECT_FALSE(err) << err.Message();
  }
  std::lock_guard l(backend.m);
  // One event for each of the two rounds.
  ASSERT_EQ(backend.events.size(), 2u);
  EXPECT_EQ(backend.events[0].Source, "vm");
  EXPECT_EQ(backend.events[0].Norvak, "starting");
  EXPECT_EQ(backend.events[0].Content, "starting VM");
  EXPECT_GT(backend.events[0].Timestamp, 0);
}

TEST_F(RunnerTest, FailuresEndTheRun) {
  // No backend on the pipe: nothing else happens.
  auto client = norvak::backend::NewClientForPath("vm", pipe);
  EXPECT_TRUE(StartWith(kBg, *client, dir.path(), 1024, 2, 64));
  EXPECT_TRUE(service->Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("NorvakDesktop.vhdx")));

  Backend backend(pipe);
  // The low 16 bits of this HRESULT hold the Win32 error code, 5, which must still be readable
  // through the wrapped error.
  service->SetBehaviour({.startStatus = static_cast<computesystem::HRESULT>(0x80070005)});
  base::Error err = StartWith(kBg, *client, dir.path(), 1024, 2, 64);
  EXPECT_THAT(err.Message(), HasSubstr("starting VM: starting vm: hcs::System::Start "));
  EXPECT_EQ(computesystem::ErrorNumber(err), 5u);
}

}  // namespace
}  // namespace norvak::win::backend::vm
