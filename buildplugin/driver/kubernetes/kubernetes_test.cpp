// The driver's options, names and wording without a cluster; podchooser's ring.
#include "buildplugin/driver/kubernetes/kubernetes.h"

#include <gtest/gtest.h>

#include "buildplugin/driver/kubernetes/podchooser/podchooser.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::driver::kubernetes {
namespace {

base::Result<driverOpts> withOpts(std::map<std::string, std::string> o) {
  InitConfig cfg;
  cfg.DriverOpts = std::move(o);
  cfg.CraftmilldFlags = {"--debug"};
  return processDriverOpts("node", "ns", cfg);
}

TEST(KubernetesOptions, Defaults) {
  auto o = withOpts({});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->deployment.Image, "tavro/craftmill:millctl-stable-1");
  EXPECT_EQ(o->deployment.Replicas, 1);
  EXPECT_EQ(o->deployment.CraftmillFlags, std::vector<std::string>{"--debug"});
  EXPECT_EQ(o->loadbalance, "sticky");
  EXPECT_EQ(o->timeout, std::chrono::seconds(120));
  EXPECT_EQ(o->ns, "ns");
  EXPECT_FALSE(o->defaultLoad);
  EXPECT_FALSE(o->deployment.Qemu.Install);
  EXPECT_EQ(o->deployment.Qemu.Image, DefaultQemuImage);
}

TEST(KubernetesOptions, Values) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> opts;
    std::function<void(const driverOpts&)> check;
  } cases[] = {
      {"rootless off without an image", {{"rootless", "false"}},
       [](const driverOpts& o) {
         EXPECT_EQ(o.deployment.Image, DefaultRootlessImage);
         EXPECT_FALSE(o.deployment.Rootless);
       }},
      {"rootless with an image", {{"rootless", "true"}, {"image", "mine"}},
       [](const driverOpts& o) {
         EXPECT_EQ(o.deployment.Image, "mine");
         EXPECT_TRUE(o.deployment.Rootless);
       }},
      {"empty images keep the defaults", {{"image", ""}, {"qemu.image", ""}, {"qemu.install", "1"}},
       [](const driverOpts& o) {
         EXPECT_EQ(o.deployment.Image, DefaultImage);
         EXPECT_EQ(o.deployment.Qemu.Image, DefaultQemuImage);
         EXPECT_TRUE(o.deployment.Qemu.Install);
       }},
      {"quoted labels", {{"labels", "\"a=b,c=d\""}},
       [](const driverOpts& o) { EXPECT_EQ(o.deployment.CustomLabels, (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}})); }},
      {"a toleration field without a value is skipped", {{"tolerations", "key=a,bogus;key=b,operator=Exists,tolerationSeconds=30"}},
       [](const driverOpts& o) {
         ASSERT_EQ(o.deployment.Tolerations.size(), 2u);
         EXPECT_EQ(o.deployment.Tolerations[0].Key, "a");
         EXPECT_EQ(o.deployment.Tolerations[1].Operator, "Exists");
         EXPECT_EQ(o.deployment.Tolerations[1].TolerationSeconds, 30);
       }},
      {"the rest", {{"namespace", ""}, {"replicas", "3"}, {"loadbalance", "random"}, {"timeout", "1h30m"}, {"default-load", "T"},
                    {"requests.cpu", "500m"}, {"limits.memory", "4Gi"}, {"serviceaccount", "sa"}, {"schedulername", "s"},
                    {"nodeselector", "k=v"}, {"annotations", "x=y"}},
       [](const driverOpts& o) {
         EXPECT_EQ(o.ns, "");
         EXPECT_EQ(o.deployment.Replicas, 3);
         EXPECT_EQ(o.loadbalance, "random");
         EXPECT_EQ(o.timeout, std::chrono::minutes(90));
         EXPECT_TRUE(o.defaultLoad);
         EXPECT_EQ(o.deployment.RequestsCPU, "500m");
         EXPECT_EQ(o.deployment.LimitsMemory, "4Gi");
         EXPECT_EQ(o.deployment.ServiceAccountName, "sa");
         EXPECT_EQ(o.deployment.SchedulerName, "s");
         EXPECT_EQ(o.deployment.NodeSelector.at("k"), "v");
         EXPECT_EQ(o.deployment.CustomAnnotations.at("x"), "y");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = withOpts(c.opts);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    c.check(*o);
  }
}

TEST(KubernetesOptions, Refusals) {
  struct Case {
    std::map<std::string, std::string> opts;
    std::string want;
  } cases[] = {
      {{{"loadbalance", "Random"}}, R"(invalid loadbalance "Random")"},
      {{{"labels", ""}}, "cannot parse labels: invalid key-value pair: "},
      {{{"labels", "a=b=c"}}, "cannot parse labels: invalid key-value pair: a=b=c"},
      {{{"annotations", "a"}}, "cannot parse annotations: invalid key-value pair: a"},
      {{{"nodeselector", "a"}}, "cannot parse node selector: invalid key-value pair: a"},
      {{{"tolerations", "kee=a"}}, R"(invalid tolaration "kee=a")"},
      {{{"Image", "x"}}, "invalid driver option Image for driver kubernetes"},
      {{{"replicas", "two"}}, R"(strconv.Atoi: parsing "two": invalid syntax)"},
      {{{"rootless", "yes"}}, R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {{{"timeout", "5"}}, R"(cannot parse timeout: time: missing unit in duration "5")"},
  };
  for (const auto& c : cases) {
    auto o = withOpts(c.opts);
    ASSERT_FALSE(o.ok()) << c.want;
    EXPECT_EQ(o.error().Message(), c.want);
  }
}

TEST(KubernetesNames, DeploymentNamesAndDurations) {
  EXPECT_EQ(*millctlNameToDeploymentName("millctl_craftmill_my_node"), "my-node");
  auto bad = millctlNameToDeploymentName("my_node");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), R"(invalid builder name "my_node", must have "millctl_craftmill_" prefix)");
  using namespace std::chrono;
  const std::pair<base::Duration, const char*> durations[] = {
      {milliseconds(500), "Less than a second"}, {seconds(1), "1 second"},  {seconds(45), "45 seconds"},
      {seconds(90), "About a minute"},           {seconds(120), "2 minutes"}, {minutes(60), "About an hour"},
      {minutes(90), "2 hours"},                  {hours(100), "4 days"},      {hours(400), "2 weeks"},
      {hours(2000), "2 months"},                 {hours(20000), "2 years"},
  };
  for (const auto& [d, want] : durations) EXPECT_EQ(HumanDuration(d), want);
}

TEST(KubernetesNew, WithoutAnyClusterAccess) {
  platform::testing::TempDir home;
  platform::testing::ScopedEnv env;
  env.Set("HOME", home.path());
  env.Set("KUBECONFIG", home.Join("none"));
  env.Unset("KUBERNETES_SERVICE_HOST");
  Init();
  auto f = GetFactory("kubernetes", true);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  InitConfig cfg;
  cfg.Name = "millctl_craftmill_n";
  cfg.EndpointAddr = "kubernetes://?kubeconfig=" + home.Join("missing");
  auto d = (*f)->New(base::Context::Background(), cfg);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "kubernetes driver requires kubernetes API access");
  EXPECT_EQ((*f)->Priority(base::Context::Background(), "", nullptr, {}), 80);
}

TEST(PodChoice, TheRingKeepsAKeysPodWhileItStays) {
  const std::vector<std::string> pods{"a", "b", "c"};
  const std::string chosen = podchooser::RingLookup(pods, "context-hash");
  for (int i = 0; i < 3; i++) EXPECT_EQ(podchooser::RingLookup(pods, "context-hash"), chosen);
  for (const auto& other : pods) {
    if (other == chosen) continue;
    std::vector<std::string> fewer;
    for (const auto& p : pods) {
      if (p != other) fewer.push_back(p);
    }
    EXPECT_EQ(podchooser::RingLookup(fewer, "context-hash"), chosen) << "without " << other;
  }
  EXPECT_EQ(podchooser::RingLookup({}, "k"), "");
}

}  // namespace
}  // namespace norvak::buildplugin::driver::kubernetes
