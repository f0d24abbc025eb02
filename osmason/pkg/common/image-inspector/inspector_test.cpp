// The image inspector over a folder as the image's root: paths are cut to what exists, links
// resolve inside the image, ".." and file components fail; the route's answers over an engine
// of canned inspections.
#include "osmason/pkg/common/image-inspector/inspector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/task.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::imageinspector {
namespace {

namespace fs = std::filesystem;
using Answer = std::map<std::string, std::string>;

class ImageRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    fs::create_directories(root_ + "/usr/bin");
    fs::create_directories(root_ + "/etc/app");
    fs::create_directories(dir_.path() + "/outside/secret");
    std::ofstream(root_ + "/usr/bin/tool") << "x";
    // Absolute and climbing links resolve inside the image, never to the machine's folders.
    fs::create_symlink("/usr/bin", root_ + "/bin");
    fs::create_symlink("../../../outside", root_ + "/etc/app/escape");
  }
  platform::testing::TempDir dir_;
  std::string root_;
};

TEST_F(ImageRootTest, PathsAreCutToTheirDeepestPartInTheImage) {
  auto got = listSubPaths(root_, {"/usr/bin/tool", "/usr/bin/missing/deeper", "home/user/project", "",
                                  "/bin/tool", "/etc/app/escape/secret", "//etc/./app/"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Answer{{"/usr/bin/tool", "/usr/bin/tool"},
                          {"/usr/bin/missing/deeper", "/usr/bin"},
                          {"home/user/project", "/"},
                          {"/bin/tool", "/bin/tool"},
                          {"/etc/app/escape/secret", "/etc/app"},
                          {"//etc/./app/", "/etc/app"}}));
  EXPECT_EQ(listSubPaths(root_, {"/etc", "/a/file..txt"}).error().Message(), "invalid path: \"/a/file..txt\"");
  EXPECT_FALSE(listSubPaths(root_, {"/usr/bin/tool/inside"}).ok()) << "a file is no folder";
  EXPECT_EQ(cleanPath("../../x"), "/x");
}

// Mounts nothing: the scratch folder gets a folder, as a mount would show one.
class folderMounter : public imagefs::Mounter {
 public:
  base::Error Mount(const base::Context&, const std::string& target) override {
    mountedAt = target;
    if (fail) return base::Error::New("mount: no such device");
    fs::create_directory(target + "/present");
    return {};
  }
  base::Error Umount(const base::Context&) override {
    umounts++;
    return {};
  }
  bool fail = false;
  std::string mountedAt;
  int umounts = 0;
};

TEST_F(ImageRootTest, EachCheckMountsInAFolderOfItsOwnThatGoesAfterwards) {
  const std::string scratch = dir_.path() + "/inspector";
  folderMounter m;
  auto got = checkPaths(base::Context::Background(), m, {"/present/x", "/nothing"}, scratch);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Answer{{"/present/x", "/present"}, {"/nothing", "/"}}));
  EXPECT_EQ(m.umounts, 1);
  EXPECT_TRUE(base::HasPrefix(m.mountedAt, scratch + "/"));
  EXPECT_FALSE(fs::exists(m.mountedAt));
  m.fail = true;
  EXPECT_EQ(checkPaths(base::Context::Background(), m, {"/"}, scratch).error().Message(), "mount: no such device");
  EXPECT_EQ(m.umounts, 1) << "nothing to unmount";
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST(ImageInspectorRoute, RefusesBadRequestsAndUnknownImages) {
  if (!base::LookPath("curl").ok()) GTEST_SKIP() << "needs curl";
  auto engine = engineclient::enginetest::FixtureEngine::Start([](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    reply.Headers = {{"Content-Type", "application/json"}};
    if (r.Target.find("/images/vfsimage/json") != std::string::npos) {
      reply.Body = R"({"Id":"sha256:1","GraphDriver":{"Name":"vfs","Data":{}}})";
    } else {
      reply.Status = 404;
      reply.Body = R"({"message":"No such image: nope"})";
    }
    return reply;
  });
  ASSERT_TRUE(engine.ok());
  platform::testing::TempDir dir;
  auto l = platform::ListenUnix(dir.path() + "/image-inspector.sock", 0600, nullptr);
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task task("image inspector", [&, ctx = ctx] { imageinspector::Run(ctx, **l, (*engine)->Host()).IgnoreError(); });
  auto get = [&](const std::string& query) {
    base::Command c("curl", {"-sS", "--max-time", "30", "-w", " %{http_code}", "--unix-socket",
                             dir.path() + "/image-inspector.sock", "http://localhost/most-common-path" + query});
    return c.Output().first;
  };
  EXPECT_EQ(get("?image=x"), "{\"message\":\"parameter 'paths' is required\"}\n 400");
  EXPECT_EQ(get("?paths=/a"), "{\"message\":\"parameter 'image' is required\"}\n 400");
  EXPECT_EQ(get("?paths=/a&image=nope"), "{\"message\":\"Error response from daemon: No such image: nope\"}\n 400");
  EXPECT_EQ(get("?paths=/a&image=vfsimage"), "{\"message\":\"graphdriver vfs not supported\"}\n 400");
  cancel();
  task.Join();
}

}  // namespace
}  // namespace norvak::osmason::common::imageinspector
