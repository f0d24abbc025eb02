#include <gtest/gtest.h>

#include <sstream>

#include "askmate/references/references.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::askmate::references {
namespace {

using engineclient::enginetest::Engine;

// The ports come from the engine of the command line's current context: here the default one,
// which NORVAK_HOST points at the test's own engine.
TEST(UsedPortsTest, PublishedPortsOfRunningContainers) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "podman's engine service is not available";
  platform::testing::TempDir config;
  platform::testing::TempDir pipes;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONFIG", config.path());
  env.Set("NORVAK_PIPE_DIR", pipes.path());
  env.Unset("NORVAK_CONTEXT");
  const auto ctx = base::Context::Background();

  // No engine at the address: the engine client's error, no text.
  env.Set("NORVAK_HOST", "unix://" + config.path() + "/absent.sock");
  auto none = Fetch(ctx, config.path(), "!used_ports");
  EXPECT_FALSE(none.ok());

  auto engine = Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  ASSERT_TRUE((*engine)->ImportBusybox().ok());
  auto id = (*engine)->Run({"run", "-d", "-p", "127.0.0.1::80", "-p", "127.0.0.1::81", "localhost/busybox:latest",
                            "sleep", "600"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto mapped = (*engine)->Run({"port", std::string(base::TrimSpace(*id))});
  ASSERT_TRUE(mapped.ok()) << mapped.error().Message();
  // "80/tcp -> 127.0.0.1:40123" per line; the set sorts as text.
  std::vector<std::string> ports;
  std::istringstream lines(*mapped);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ports.push_back(line.substr(line.rfind(':') + 1));
  }
  std::sort(ports.begin(), ports.end());
  ASSERT_EQ(ports.size(), 2u) << *mapped;

  env.Set("NORVAK_HOST", (*engine)->Host());
  auto r = Fetch(ctx, config.path(), "!used_ports");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Content, base::Join(ports, ", "));
  EXPECT_EQ(r->Label, "the ports used by Norvak");
  (*engine)->Run({"rm", "-f", "-t", "0", std::string(base::TrimSpace(*id))}).IgnoreError();  // the engine's folder goes next
}

}  // namespace
}  // namespace norvak::askmate::references
