#include "common/pkg/proxy/windowsmounts/windowsmounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "platform/winfs/winfs.h"

namespace norvak::proxy::windowsmounts {
namespace {

// The WSL cross-distribution service on its pipe, in a pipe folder of the test's own.
class CrossDistroService : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    env_.Set("NORVAK_PIPE_DIR", dir_.path());
    std::filesystem::create_directories(dir_.path() + "/drives/c/Users/me/src");
    platform::winfs::SetDrivesRoot(dir_.path() + "/drives");
    server_ = ipc::NewServer("CrossDistroService", "test");
    server_->POST("/add-mount", [this](ipc::Session& s) {
      windows::crossdistro::AddMountRequest req;
      if (auto err = s.Bind(req)) return err;
      {
        std::lock_guard l(m_);
        asked_.push_back(req.Distro + " " + req.Source);
      }
      return s.JsonResponse(windows::crossdistro::AddMountResponse{req.Source, "/mnt/wsl/" + req.Distro + req.Source, "wsl2DistroFile"});
    });
    auto ln = platform::ListenPipe(paths::GuestServiceHostSockets().WindowsWSLCrossDistroService());
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    listener_ = std::move(*ln);
    tasks_.Go("service", [this](const base::Context& ctx) { server_->Run(ctx, *listener_).IgnoreError(); });
  }
  void TearDown() override {
    tasks_.Stop();
    paths::testing::Reset();
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<platform::Listener> listener_;
  base::TaskGroup tasks_;
  std::mutex m_;
  std::vector<std::string> asked_;
};

// With the WSL 2 engine and no gRPC FUSE: distribution folders go to the cross-distribution
// service, drive folders to WSL's own mount of the drives, VM paths stay.
TEST_F(CrossDistroService, SourcesOfTheWSLEngine) {
  auto rw = NewMountRewriter([] { return Settings{.WslEngineEnabled = true}; });
  struct Case {
    std::string source;
    std::string want;
    std::string kind;
  };
  const Case cases[] = {
      {"\\\\wsl$\\Ubuntu\\home\\me\\src", "/mnt/wsl/Ubuntu/home/me/src", "wsl2DistroFile"},
      {"C:\\Users\\me\\src", "/run/desktop/mnt/host/c/Users/me/src", "hostFile"},
      // Drive folders as the host stores them; a missing one is made.
      {"c:/users/ME/SRC", "/run/desktop/mnt/host/c/Users/me/src", "hostFile"},
      {"/c/Users/me/new/sub", "/run/desktop/mnt/host/c/Users/me/new/sub", "hostFile"},
      {"/var/lib/data", "/var/lib/data", "hostFile"},
  };
  for (const auto& c : cases) {
    auto got = rw->RewriteMount(base::Context::Background(), {.Type = "bind", .Source = c.source, .Target = "/t"});
    ASSERT_TRUE(got.ok()) << c.source << ": " << got.error().Message();
    ASSERT_TRUE(got->Mount) << c.source;
    EXPECT_EQ(got->Mount->Source, c.want);
    EXPECT_EQ(got->SourceKind, c.kind);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/drives/c/Users/me/new/sub"));
  // A drive the host does not have refuses the mount.
  EXPECT_FALSE(rw->RewriteMount(base::Context::Background(), {.Type = "bind", .Source = "Q:\\data", .Target = "/t"}).ok());
  std::lock_guard l(m_);
  EXPECT_EQ(asked_, (std::vector<std::string>{"Ubuntu /home/me/src"}));
}

}  // namespace
}  // namespace norvak::proxy::windowsmounts
