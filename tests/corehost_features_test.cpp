// The feature flags of a running corehost against the flag service's stand-in.
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "standins/flags/flags.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

// The flag routes through the running backend: the remote service's toggles become the values
// of its features (the token checked by the stand-in), the user interface's overrides land in
// the overrides file, a failing service changes nothing, and the VM reads but cannot change.
TEST_F(CorehostTest, TheFeatureRoutesFollowTheFlagServiceAndTheOverrides) {
  auto s = standins::flags::Server::Start(NORVAK_FLAGS_TOKEN);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& service = **s;
  trustAuthority(service.CACertPEM(), "flags");
  service.SetToggles({{"IdleBalloon", true, "b"}, {"DesktopTerminal", true, ""}});
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "AllowExperimentalFeatures": true})";
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out, {"NORVAK_CLOUD_ORIGIN=" + service.URL()});
  ping();
  auto features = [&] {
    auto [answer, err] = curl(kBackendPipe, "/features");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(answer.ends_with("\n200")) << answer;
    return base::json::Any::parse(answer.substr(0, answer.rfind('\n')));
  };
  ASSERT_TRUE(await([&] { return features()["IdleBalloon"]["valueSource"] == "remote"; })) << out;
  auto f = features();
  EXPECT_TRUE(f["IdleBalloon"]["enabled"].get<bool>());
  EXPECT_EQ(f["IdleBalloon"]["variant"], "b");
  EXPECT_FALSE(f["SidebarLayout"]["enabled"].get<bool>()) << "a feature the service does not name is off";
  ASSERT_FALSE(service.Fetches().empty());
  EXPECT_EQ(service.Fetches()[0].Header.Get("Authorization"), NORVAK_FLAGS_TOKEN);
  const std::string cache = readFile(root_ + "/.config/Norvak/unleash-v2-norvak-desktop.json");
  EXPECT_NE(cache.find("\"IdleBalloon\""), std::string::npos) << cache;

  // The user interface switches it off for this machine.
  base::json::Any idle = f["IdleBalloon"];
  idle["enabled"] = false;
  auto [changed, err] = curl(kBackendPipe, "/features", base::json::Any{{"IdleBalloon", idle}}.dump());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(changed.ends_with("\n200")) << changed;
  f = features();
  EXPECT_FALSE(f["IdleBalloon"]["enabled"].get<bool>());
  EXPECT_EQ(f["IdleBalloon"]["valueSource"], "override");
  EXPECT_NE(readFile(root_ + "/.config/Norvak/features-overrides.json").find("IdleBalloon"), std::string::npos);
  auto [badBody, badErr] = curl(kBackendPipe, "/features", "[1]");
  EXPECT_TRUE(badBody.ends_with("\n400")) << badBody;

  // The experiments answer without asking anyone while analytics are off.
  auto [experiment, expErr] = curl(kBackendPipe, "/experiments?name=onboarding");
  EXPECT_EQ(experiment, "{\"enabled\":false,\"variables\":null}\n\n200");

  // The command-line pipe carries the same flags.
  auto [cli, cliErr] = curl(kCLIPipe, "/features");
  EXPECT_TRUE(cli.ends_with("\n200")) << cli;
  EXPECT_EQ(base::json::Any::parse(cli.substr(0, cli.rfind('\n')))["IdleBalloon"]["valueSource"], "override");

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;

  // The next start has the values from the cache at once, and a service that answers with an
  // error changes nothing.
  service.FailNext(500, 100, "{}");
  const size_t before = service.Fetches().size();
  base::Command& again = start({"run", "-unattended"}, &out, {"NORVAK_CLOUD_ORIGIN=" + service.URL()});
  ping();
  ASSERT_TRUE(await([&] { return service.Fetches().size() > before; })) << out;
  f = features();
  EXPECT_FALSE(f["SidebarLayout"]["enabled"].get<bool>());
  EXPECT_EQ(f["DesktopTerminal"]["valueSource"], "remote");
  EXPECT_TRUE(f["DesktopTerminal"]["enabled"].get<bool>());
  EXPECT_EQ(readFile(root_ + "/.config/Norvak/unleash-v2-norvak-desktop.json"), cache);
  ::kill(again.Pid(), SIGTERM);
  again.Wait().IgnoreError();
  EXPECT_EQ(again.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
