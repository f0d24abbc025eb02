/*
 * Checks the JSON that NewDeployment builds, without a cluster. Each test starts from the same
 * small set of options, changes what it is about and compares members of the resulting objects
 * with literal values. Between them they cover the privileged form with configuration folders, the
 * rootless form with the emulator's init container, and the refusals together with the bare
 * minimum.
 */
#include "buildplugin/driver/kubernetes/manifest/manifest.h"

#include <gtest/gtest.h>

#include "base/json_any.h"

namespace norvak::buildplugin::driver::kubernetes::manifest {
namespace {

using base::json::Any;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Leaves platforms, labels, configuration files and quantities empty, so whatever a test finds of
// these comes from its own changes.
DeploymentOpt opts() {
  DeploymentOpt o;
  o.Name = "n";
  o.Image = "img";
  o.Replicas = 2;
  o.CraftmillFlags = {"--debug"};
  return o;
}

TEST(NewDeployment, TheDeploymentAndItsConfigMaps) {
  DeploymentOpt o = opts();
  // One file at the top and one two folders down, which gives one group named config and one
  // numbered group.
  o.ConfigFiles = {{"craftmilld.toml", bytes("debug = true\n")}, {"certs/reg/ca.pem", bytes("CA")}};
  o.Platforms = {{.Architecture = "amd64", .OS = "linux"}, {.Architecture = "arm64", .OS = "linux"}};
  o.CustomLabels = {{"team", "build"}};
  o.RequestsMemory = "1Gi";
  o.LimitsCPU = "2";
  auto m = NewDeployment(o);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const Any& d = *m->Deployment;
  EXPECT_EQ(d["kind"], "Deployment");
  EXPECT_EQ(d["apiVersion"], "apps/v1");
  EXPECT_EQ(d["spec"]["replicas"], 2);
  // The same set is expected in three places below; a selector that differed from the pod
  // template's labels would be rejected by Kubernetes.
  const Any labels{{"app", "n"}, {"team", "build"}};
  EXPECT_EQ(d["metadata"]["labels"], labels);
  EXPECT_EQ(d["spec"]["selector"]["matchLabels"], labels);
  EXPECT_EQ(d["spec"]["template"]["metadata"]["labels"], labels);
  EXPECT_EQ(d["metadata"]["annotations"][AnnotationPlatform], "linux/amd64,linux/arm64");
  // Checked on the pod template as well as on the Deployment, because pods get their annotations
  // from the template.
  EXPECT_EQ(d["spec"]["template"]["metadata"]["annotations"][AnnotationPlatform], "linux/amd64,linux/arm64");
  const Any& c = d["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(c["name"], "craftmilld");
  EXPECT_EQ(c["image"], "img");
  EXPECT_EQ(c["args"], Any::array({"--debug"}));
  EXPECT_EQ(c["securityContext"]["privileged"], true);
  EXPECT_EQ(c["readinessProbe"]["exec"]["command"], Any::array({"mortise", "debug", "workers"}));
  // Compares the whole object, so a key written for one of the four unset quantities would fail
  // here too.
  EXPECT_EQ(c["resources"], (Any{{"requests", {{"memory", "1Gi"}}}, {"limits", {{"cpu", "2"}}}}));
  EXPECT_FALSE(d["spec"]["template"]["spec"].contains("initContainers"));
  // One ConfigMap per folder, each mounted below the configuration folder.
  ASSERT_EQ(m->ConfigMaps.size(), 2u);
  // Looked up by name, so the checks do not depend on the order of the groups; certs/reg in fact
  // comes first, as its path sorts before craftmilld.toml.
  std::map<std::string, Any> byName;
  for (const auto& cm : m->ConfigMaps) byName[(*cm)["metadata"]["name"]] = *cm;
  EXPECT_EQ(byName["n-config"]["data"], (Any{{"craftmilld.toml", "debug = true\n"}}));
  // The key is the bare file name. The folder shows up in the mount path instead.
  EXPECT_EQ(byName["n-config-1"]["data"], (Any{{"ca.pem", "CA"}}));
  EXPECT_FALSE(byName["n-config"]["metadata"].contains("labels"));
  std::map<std::string, std::string> mounts;
  for (const auto& v : c["volumeMounts"]) mounts[v["name"]] = v["mountPath"];
  EXPECT_EQ(mounts, (std::map<std::string, std::string>{{"config", "/etc/craftmill"}, {"config-1", "/etc/craftmill/certs/reg"}}));
  // A volume uses the short name and its ConfigMap the prefixed one: config-1 refers to
  // n-config-1.
  for (const auto& v : d["spec"]["template"]["spec"]["volumes"]) EXPECT_EQ(v["configMap"]["name"], "n-" + v["name"].get<std::string>());
}

// Combines both options, since the rootless rewrite must leave the init container in place while
// it changes the engine's container.
TEST(NewDeployment, RootlessAndTheEmulatorInstaller) {
  DeploymentOpt o = opts();
  o.ConfigFiles = {{"craftmilld.toml", bytes("x")}};
  o.Rootless = true;
  o.Qemu = {true, "binfmt"};
  auto m = NewDeployment(o);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const Any& d = *m->Deployment;
  const Any& c = d["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(c["args"], Any::array({"--debug", "--oci-worker-no-process-sandbox"}));
  // Equality with the full object also proves that the privileged flag is gone.
  EXPECT_EQ(c["securityContext"], (Any{{"seccompProfile", {{"type", "Unconfined"}}}}));
  const char* apparmor = "container.apparmor.security.beta.kubernetes.io/craftmilld";
  EXPECT_EQ(d["spec"]["template"]["metadata"]["annotations"][apparmor], "unconfined");
  EXPECT_EQ(d["metadata"]["annotations"][apparmor], "unconfined");
  // The ConfigMap was built before the rootless step ran, so this holds only if that step copies
  // its annotations back.
  EXPECT_EQ((*m->ConfigMaps[0])["metadata"]["annotations"][apparmor], "unconfined");
  // The state volume is appended after the configuration volume, hence back() here and for the
  // volumes below.
  EXPECT_EQ(c["volumeMounts"].back(), (Any{{"name", "craftmilld"}, {"mountPath", "/home/user/.local/share/craftmill"}}));
  EXPECT_EQ(d["spec"]["template"]["spec"]["volumes"].back(), (Any{{"name", "craftmilld"}, {"emptyDir", Any::object()}}));
  const Any& qemu = d["spec"]["template"]["spec"]["initContainers"][0];
  EXPECT_EQ(qemu["name"], "qemu");
  EXPECT_EQ(qemu["image"], "binfmt");
  EXPECT_EQ(qemu["args"], Any::array({"--install", "all"}));
}

// Every case changes one option of an otherwise valid set and expects the exact message. The label
// case uses the value NewDeployment would set itself, which shows that the key is what counts.
TEST(NewDeployment, Refusals) {
  struct Case {
    const char* name;
    std::function<void(DeploymentOpt&)> change;
    std::string want;
  } cases[] = {
      {"the app label", [](DeploymentOpt& o) { o.CustomLabels = {{"app", "n"}}; }, R"(the label "app" is reserved and cannot be customized)"},
      {"the platform annotation", [](DeploymentOpt& o) { o.CustomAnnotations = {{AnnotationPlatform, "x"}}; },
       std::string("the annotation \"") + AnnotationPlatform + "\" is reserved and cannot be customized"},
      {"a quantity", [](DeploymentOpt& o) { o.RequestsCPU = "abc"; },
       "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options per case keep one change from leaking into the next.
    DeploymentOpt o = opts();
    c.change(o);
    auto m = NewDeployment(o);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), c.want);
  }
  // Without platforms there is no platform annotation.
  auto m = NewDeployment(opts());
  ASSERT_TRUE(m.ok());
  // The member is missing altogether, not present and empty.
  EXPECT_FALSE((*m->Deployment)["metadata"].contains("annotations"));
  EXPECT_TRUE(m->ConfigMaps.empty());
}

}  // namespace
}  // namespace norvak::buildplugin::driver::kubernetes::manifest
