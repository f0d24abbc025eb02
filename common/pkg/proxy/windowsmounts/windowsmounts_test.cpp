#include "common/pkg/proxy/windowsmounts/windowsmounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  std::unique_ptr<netconn::SocketListener> listener_;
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

// A missing bind source is made on the host only where its approved path leads. Each case's
// path stands for one approved before a link, a junction or a file was put in it.
TEST(MakeDriveFolderTest, MakesFoldersOnlyWhereTheApprovedPathLeads) {
  namespace winfs = platform::winfs;
  platform::testing::TempDir dir;
  const std::string drives = dir.path() + "/drives";
  std::filesystem::create_directories(drives + "/c/Users/me/src");
  std::filesystem::create_directories(drives + "/c/Windows");
  winfs::SetDrivesRoot(drives);
  std::ofstream(drives + "/c/Users/me/notes") << "x";
  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\link)", R"(C:\Windows)", winfs::SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\junction)", R"(C:\Windows)"));
  struct Case {
    std::string path;
    std::string err;  // "": made
  } cases[] = {
      {R"(C:\Users\me\src)", ""},
      {R"(C:\Users\me\new\sub)", ""},
      {R"(C:\Users\me\notes\sub)", R"(making the folder C:\Users\me\notes\sub: C:\Users\me\notes is not a folder)"},
      {R"(C:\Users\me\notes)", ""},  // a file is bound as it is
      {R"(C:\Users\me\link\new)", R"(making the folder C:\Users\me\link\new: C:\Users\me\link is a link)"},
      {R"(C:\Users\me\link)", R"(making the folder C:\Users\me\link: C:\Users\me\link is a link)"},
      {R"(C:\Users\me\junction\new)",
       R"(making the folder C:\Users\me\junction\new: C:\Users\me\junction is a link)"},
  };
  for (const auto& c : cases) {
    base::Error err = MakeDriveFolder(c.path);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.path;
    auto attributes = winfs::GetFileAttributes(c.path);
    if (c.err.empty() && !base::HasSuffix(c.path, "notes")) {
      EXPECT_TRUE(attributes.ok() && (*attributes & winfs::FILE_ATTRIBUTE_DIRECTORY)) << c.path;
    }
  }
  // Nothing was made where the links lead.
  EXPECT_TRUE(std::filesystem::is_empty(drives + "/c/Windows"));
  EXPECT_TRUE(std::filesystem::is_regular_file(drives + "/c/Users/me/notes"));
}

// Through the Linux engine's rewriter: a bind below a file of the host refuses the mount.
TEST_F(CrossDistroService, ABindBelowAFileIsRefused) {
  std::ofstream(dir_.path() + "/drives/c/Users/me/notes") << "x";
  auto rw = NewMountRewriter([] { return Settings{.WslEngineEnabled = true}; });
  auto got = rw->RewriteMount(base::Context::Background(),
                              {.Type = "bind", .Source = R"(C:\Users\me\notes\sub)", .Target = "/t"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), R"(making the folder C:\Users\me\notes\sub: C:\Users\me\notes is not a folder)");
}

}  // namespace
}  // namespace norvak::proxy::windowsmounts
