// The declared servers as the user's machine runs them: the command line's "compose run"
// (the stand-in handing Compose to podman-compose) on a real engine, each server a container
// on the provider's streams.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "askmate/provider/quillonyml/quillonyml.h"
#include "askmate/provider/quillonyml/shellservers_testing.h"
#include "base/process.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::askmate::provider::quillonyml {
namespace {

namespace fs = std::filesystem;
const auto kCtx = base::Context::Background();
constexpr const char* kImage = "localhost/busybox:latest";

TEST(DeclaredServersOnAnEngine, TwoServicesStartListAnswerAndCloseAndRunPassesTheExitStatus) {
  if (!engineclient::enginetest::Available() || base::LookPath("podman-compose").error()) {
    GTEST_SKIP() << "no engine service or podman-compose on this machine";
  }
  auto e = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto& engine = **e;
  ASSERT_TRUE(engine.ImportBusybox(kImage).ok());
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  fs::create_directories(dir.Join("bin"));
  fs::create_symlink(NORVAK_CLI_PATH, dir.Join("bin/norvak"));
  env.Set("PATH", dir.Join("bin") + ":" + std::getenv("PATH"));
  env.Set("NORVAK_HOST", engine.Host());
  env.Set("NORVAK_CONFIG", dir.Join("config"));
  // The project is named after its folder; its network is the machine's, not the test engine's.
  const std::string project = "mcpservers" + std::to_string(::getpid());
  const std::string root = dir.Join(project);
  fs::create_directories(root);
  struct Network {
    engineclient::enginetest::Engine& engine;
    std::string name;
    ~Network() { engine.Run({"network", "rm", "-f", name}).IgnoreError(); }
  } network{engine, project + "_default"};
  std::ofstream(root + "/quillon-mcp.yml") << testing::ShellMCPServices(kImage, {"alpha", "beta"})
                                          << "    x-mcp-autoremove: false\n";

  auto p = New(root, false, [](const std::string&) { return true; }, dir.Join("approved"));
  auto started = p->Initialize(kCtx);
  ASSERT_FALSE(started) << started.Message();
  auto tools = p->Tools(kCtx);
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha_echo", "beta_echo"}));
  for (const char* name : {"alpha", "beta"}) {
    auto answer = p->CallTool(kCtx, {"1", std::string(name) + "_echo", {}});
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ((*answer)->Content.at(0).at("text"), std::string("from ") + name);
  }
  auto running = engine.Run({"ps", "--format", "{{.Names}}"});
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(base::Contains(*running, project + "_alpha") && base::Contains(*running, project + "_beta")) << *running;
  // Closed, each server ends with its input; the one that keeps its container leaves it behind.
  EXPECT_FALSE(p->Close(kCtx));
  auto left = engine.Run({"ps", "-a", "--format", "{{.Names}} {{.State}}"});
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(base::Contains(*left, project + "_alpha")) << *left;
  EXPECT_TRUE(base::Contains(*left, project + "_beta")) << *left;
  EXPECT_FALSE(base::Contains(*left, "running")) << *left;

  // "run" through the command line alone: what the container writes and nothing of the Compose
  // tool's own, and the container's exit status as the program's.
  const std::string other = dir.Join(project + "/other.yml");
  std::ofstream(other) << "services:\n  gamma:\n    image: " << kImage << "\n    command: [\"sh\", \"-c\", \"cat; exit 3\"]\n";
  std::ofstream(dir.Join("input")) << "first line\nsecond line\n";
  const int in = ::open(dir.Join("input").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  std::string out, errors;
  base::Command run("norvak", {"compose", "-f", other, "run", "-i", "--pull", "missing", "--rm", "gamma"});
  run.Stdin = base::Stdio::Fd(in);
  run.Stdout = base::Stdio::Capture(&out);
  run.Stderr = base::Stdio::Capture(&errors);
  EXPECT_TRUE(run.Run());
  ::close(in);
  EXPECT_EQ(run.ExitCode(), 3) << errors;
  EXPECT_EQ(out, "first line\nsecond line\n") << errors;
}

}  // namespace
}  // namespace norvak::askmate::provider::quillonyml
