/*
 * Checks the statistics parser and the matchers, from pure input up to a live engine. Resource and
 * settings rules run against sources whose answers the test flips between calls, while the engine
 * rules share one container started with podman and are skipped where no engine service is
 * available. Most expectations sit in tables that pair a rule's JSON arguments with the wanted
 * answer.
 */
#include "common/pkg/extensions/suggestions/matchers/matchers.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::extensions::suggestions::matchers {
namespace {

// Empty text leaves the arguments unset, which is a different case from an empty JSON object.
Rule rule(const std::string& name, const std::string& with) {
  Rule r;
  r.Name = name;
  if (!with.empty()) r.With = base::json::Any::parse(with).get<RuleWith>();
  return r;
}

TEST(ParseStats, SumsThePercentagesOfEveryLineAndSkipsWhatIsNotANumber) {
  // The second line ends in a carriage return and has "--" for memory, so it adds 80 to CPU and
  // nothing to memory. The blank line after it is skipped.
  auto s = ParseStats("{ \"cpu\": \"80.00%\", \"mem\": \"1.50%\"}\n{ \"cpu\": \"80.00%\", \"mem\": \"--\"}\r\n\n");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_DOUBLE_EQ(s->CPUPercentage, 160);
  EXPECT_DOUBLE_EQ(s->MEMPercentage, 1.5);
  auto none = ParseStats("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->CPUPercentage, 0);
  EXPECT_FALSE(ParseStats("not json\n").ok());
}

// Reports fixed sums of 160 CPU and 10 memory, or an error once the flag is cleared.
class fixedStats final : public StatsProvider {
 public:
  base::Result<Stats> GetStats(const base::Context&) override {
    if (!ok) return base::Error::New("no tool");
    return Stats{160, 10};
  }
  bool ok = true;
};

TEST(ResourceUsage, EitherThresholdBelowTheSumsMatches) {
  auto stats = std::make_shared<fixedStats>();
  auto m = ResourceUsageMatcher(stats);
  struct Case {
    std::string with;
    bool want;
  };
  // "50%" is not a number, so that case rests on memory alone, where 10 is not above 20. In the
  // next one CPU fails with 160 against 200, but memory passes with 10 against 9.5.
  for (const Case& c : std::vector<Case>{
           {R"({"cpu":"150"})", true},
           {R"({"cpu":150.0})", true},
           {R"({"cpu":160})", false},
           {R"({"memory":9})", true},
           {R"({"cpu":"50%","memory":"20"})", false},
           {R"({"cpu":"200","memory":"9.5"})", true},
           {R"({"cpu":true})", false},
           {"", false},
       }) {
    EXPECT_EQ(m->Match(base::Context::Background(), rule("resource-usage", c.with), {}), c.want) << c.with;
  }
  // The matcher shares this provider, so clearing the flag affects the matcher already built. A
  // threshold of 1 would match if the sums were still readable.
  stats->ok = false;
  EXPECT_FALSE(m->Match(base::Context::Background(), rule("resource-usage", R"({"cpu":"1"})"), {}));
}

TEST(KubernetesEnabled, FollowsTheSettingAndIsFalseWithoutSettings) {
  bool readable = true, enabled = true;
  // The lambda captures by reference, so the later assignments change what the same matcher sees.
  auto m = KubernetesEnabledMatcher([&](const base::Context&) -> base::Result<backend::app::FlatSettings> {
    if (!readable) return base::Error::New("no backend");
    backend::app::FlatSettings flat;
    flat["kubernetesEnabled"] = enabled;
    return flat;
  });
  EXPECT_TRUE(m->Match(base::Context::Background(), {}, {}));
  enabled = false;
  EXPECT_FALSE(m->Match(base::Context::Background(), {}, {}));
  readable = false;
  // Switched back on so that only the failed read can explain the false answer.
  enabled = true;
  EXPECT_FALSE(m->Match(base::Context::Background(), {}, {}));
}

// The engine-based rules against podman's engine service, then with no engine at all.
TEST(EngineMatchers, ContainersImagesAndMountsOfPodmansEngine) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto started = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& podman = **started;
  ASSERT_TRUE(podman.ImportBusybox().ok());
  NorvakClientFactory factory = [&] {
    return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(podman.Host()),
                                                    engineclient::client::WithAPIVersionNegotiation()});
  };
  auto ctx = base::Context::Background();
  auto volumeBound = VolumeBoundMatcher(factory);
  // Has to come before the container is started, because the mount created below turns the answer
  // to true.
  EXPECT_FALSE(volumeBound->Match(ctx, {}, {}));
  platform::testing::TempDir dir;
  // The text after "#" is a comment to the shell, so only the sleep runs, yet "npm run serve" is
  // part of the command that the entry point rules search. The bind mount serves the volume rule.
  ASSERT_TRUE(podman
                  .Run({"run", "-d", "--name", "web", "-v", dir.path() + ":/srv", "--entrypoint", "/bin/sh",
                        "localhost/busybox:latest", "-c", "sleep 600 # npm run serve"})
                  .ok());
  struct Case {
    std::shared_ptr<Matcher> matcher;
    std::string with;
    bool want;
  };
  auto running = ContainerRunningMatcher(factory);
  auto stats = ImageStatsMatcher(factory);
  auto exists = ImageExistsMatcher(factory);
  // The joined command is "/bin/sh -c sleep 600 # npm run serve", so "run serve" is found and
  // "nginx" is not; one hit in the list is enough. Giving both image and entry point, or leaving
  // both empty, is refused, as are wrongly typed arguments.
  for (const Case& c : std::vector<Case>{
           {running, R"({"image":"busybox"})", true},
           {running, R"({"image":"box:lat"})", true},
           {running, R"({"image":"BUSYBOX"})", false},
           {running, R"({"entrypoint":["serve"]})", true},
           {running, R"({"entrypoint":["nginx","run serve"]})", true},
           {running, R"({"entrypoint":["nginx"]})", false},
           {running, R"({"image":"busybox","entrypoint":["serve"]})", false},
           {running, R"({"image":"","entrypoint":[]})", false},
           {running, R"({"entrypoint":"serve"})", false},
           {running, R"({"entrypoint":[1]})", false},
           {running, R"({"image":1})", false},
           {stats, R"({"size":"1kB"})", true},
           {stats, R"({"size":"1GiB"})", false},
           {stats, R"({"size":1000})", false},
           {stats, R"({"size":"lots"})", false},
           {stats, "", false},
           {exists, R"({"image":"localhost/busybox"})", true},
           {exists, R"({"image":"localhost/nothing"})", false},
           {exists, R"({"image":3})", false},
           {volumeBound, "", true},
           {AlwaysMatcher(), "", true},
       }) {
    // The matcher is called directly, so the rule's name serves only its log messages.
    EXPECT_EQ(c.matcher->Match(ctx, rule(c.matcher->Name(), c.with), {}), c.want) << c.matcher->Name() << " " << c.with;
  }
  // A timeout of zero ends the sleeping shell at once instead of waiting for it to stop.
  podman.Run({"rm", "-f", "-t", "0", "web"}).IgnoreError();

  NorvakClientFactory gone = [] { return base::Result<engineclient::client::ClientPtr>(base::Error::New("no engine")); };
  // The arguments are valid for the rules that read them, so a false answer has to come from the
  // missing engine.
  for (const auto& m : {ContainerRunningMatcher(gone), ImageStatsMatcher(gone), ImageExistsMatcher(gone), VolumeBoundMatcher(gone)}) {
    EXPECT_FALSE(m->Match(ctx, rule(m->Name(), R"({"image":"busybox","size":"1"})"), {})) << m->Name();
  }
}

}  // namespace
}  // namespace norvak::extensions::suggestions::matchers
