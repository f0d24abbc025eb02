// The command-line stand-in's image and container commands, as the extension manager runs
// them, against podman's engine service.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak {
namespace {
namespace fs = std::filesystem;

TEST(NorvakCliStandin, TheExtensionCommandsCopyAnImagesFilesThroughATemporaryContainer) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto e = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto& engine = **e;
  ASSERT_TRUE(engine.ImportBusybox().ok());
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONFIG", dir.path() + "/config");
  fs::create_directories(dir.path() + "/ctx/ui");
  std::ofstream(dir.path() + "/ctx/metadata.json") << R"({"ui":{"dashboard-tab":{"title":"T","root":"/ui"}}})";
  std::ofstream(dir.path() + "/ctx/ui/index.html") << "<html/>";
  std::ofstream(dir.path() + "/ctx/Containerfile")
      << "FROM localhost/busybox:latest\nLABEL io.norvak.desktop.extension.api.version=\">= 0.2.0\"\n"
         "COPY metadata.json /metadata.json\nCOPY ui /ui\n";
  auto built = engine.Run({"build", "--pull=never", "-t", "localhost/ext:1", dir.path() + "/ctx"});
  ASSERT_TRUE(built.ok()) << built.error().Message();

  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", engine.Host()});
    base::Command c(NORVAK_CLI_PATH, args);
    std::string err;
    c.Stderr = base::Stdio::Capture(&err);
    auto [out, failed] = c.Output();
    return std::make_pair(out, failed ? failed.Message() + ": " + err : std::string());
  };
  auto [label, e1] = cli({"image", "inspect", "localhost/ext:1", "--format",
                          "{{index .Config.Labels \"io.norvak.desktop.extension.api.version\" }}"});
  ASSERT_EQ(e1, "");
  EXPECT_EQ(label, ">= 0.2.0\n");
  auto [missing, e2] = cli({"image", "inspect", "localhost/ext:1", "--format", "{{index .Config.Labels \"none\" }}"});
  EXPECT_EQ(missing, "\n");
  EXPECT_NE(cli({"image", "inspect", "localhost/absent:1"}).second, "");
  auto [id, e3] = cli({"create", "localhost/ext:1", "no CMD"});
  ASSERT_EQ(e3, "");
  const std::string container(base::TrimSpace(id));
  ASSERT_EQ(cli({"cp", container + ":/metadata.json", dir.path() + "/metadata.json"}).second, "");
  EXPECT_TRUE(fs::exists(dir.path() + "/metadata.json"));
  fs::create_directories(dir.path() + "/out");
  ASSERT_EQ(cli({"cp", container + ":/ui", dir.path() + "/out"}).second, "");
  // A folder copied into an existing folder lands inside it under its own name.
  EXPECT_TRUE(fs::exists(dir.path() + "/out/ui/index.html"));
  EXPECT_EQ(cli({"rm", "-f", container}).second, "");
  EXPECT_EQ(cli({"image", "remove", "localhost/ext:1"}).second, "");
  EXPECT_NE(cli({"image", "inspect", "localhost/ext:1"}).second, "");

  // Without the desktop context the tool says so, as the runner's recovery expects.
  base::Command c(NORVAK_CLI_PATH, {"--context", "desktop-linux", "image", "inspect", "x"});
  std::string err;
  c.Stderr = base::Stdio::Capture(&err);
  EXPECT_TRUE(c.Run());
  EXPECT_TRUE(base::Contains(err, "context \"desktop-linux\" does not exist")) << err;
}

}  // namespace
}  // namespace norvak
