// The container-node mode in the running corehost: with the Kubernetes settings in mode "kubox",
// a start through the backend's route makes the cluster "desktop" on the engine the engine
// program reaches (podman's service here), with its companions and the user's context
// norvak-desktop; kubectl reads the context; a stop takes it all away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/kuboxengine.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;

class CorehostKuboxTest : public CorehostTest {
 protected:
  // corehost writes here until the fixture stops it, after the test's body.
  std::string out;
};

TEST_F(CorehostKuboxTest, AStartMakesTheClusterOnTheEngineAndAStopRemovesIt) {
  if (!engineclient::enginetest::Available() || geteuid() != 0) GTEST_SKIP() << "no engine service";
  auto started = kubeclusters::pkg::cluster::nodes::nodestest::StartKuboxEngine(dir_.path(), NORVAK_CLI_PATH);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& kubox = **started;
  const std::string network = base::Sprintf("kubox-e%d", ::getpid());
  // The Kubernetes modes need a Linux engine mode; the cluster runs on the engine the engine
  // program uses while corehost's own is still starting.
  auto service = chooseUnreachedHyperVEngine(
      R"("kubernetesEnabled": true, "kubernetesMode": "kubox", "kubernetesNodesCount": 1,
         "kubernetesNodesVersion": "1.30.2", "kubernetesImagesRepository": ")" +
      kubox.repository + R"(", )");
  start({"run", "-unattended"}, &out,
        {"PATH=" + kubox.bin + ":/usr/bin:/bin", "NORVAK_HOST=" + kubox.engine->Host(), "KUBOX_EXPERIMENTAL_NORVAK_NETWORK=" + network,
         "CONTAINERS_REGISTRIES_CONF=" + dir_.path() + "/registries.conf"});
  ping();

  auto [before, beforeErr] = curl(kBackendPipe, "/kubernetes");
  ASSERT_FALSE(beforeErr) << beforeErr.Message();
  EXPECT_NE(before.find("\"mode\":\"kubox\""), std::string::npos) << before;
  auto [body, err] = curl(kBackendPipe, "/kubernetes/start", "{}");
  ASSERT_FALSE(err) << err.Message() << "\n" << body << "\n" << out;
  auto [state, stateErr] = curl(kBackendPipe, "/kubernetes");
  EXPECT_NE(state.find("\"status\":\"running\""), std::string::npos) << state << "\n" << log();
  for (const char* c : {"desktop-control-plane", "kubox-registry-mirror", "kubox-cloud-provider"}) EXPECT_EQ(kubox.Running(c), "true") << c;
  auto [contexts, kubectlErr] =
      base::Command("kubectl", {"--kubeconfig", root_ + "/.kube/config", "config", "get-contexts", "-o", "name"}).Output();
  EXPECT_FALSE(kubectlErr) << kubectlErr.Message();
  EXPECT_EQ(contexts, "norvak-desktop\n");
  EXPECT_NE(log().find("start kubox"), std::string::npos);

  auto [stopped, stopErr] = curl(kBackendPipe, "/kubernetes/stop", "{}");
  ASSERT_FALSE(stopErr) << stopErr.Message() << "\n" << stopped;
  auto [after, afterErr] = curl(kBackendPipe, "/kubernetes");
  EXPECT_NE(after.find("\"progressMessage\":\"Kubernetes is stopped\""), std::string::npos) << after;
  for (const char* c : {"desktop-control-plane", "kubox-registry-mirror", "kubox-cloud-provider"}) EXPECT_EQ(kubox.Running(c), "absent") << c;
  auto [left, leftErr] = base::Command("kubectl", {"--kubeconfig", root_ + "/.kube/config", "config", "get-contexts", "-o", "name"}).Output();
  EXPECT_EQ(left, "");
  kubox.engine->Run({"network", "rm", "-f", network}).IgnoreError();
}

}  // namespace
}  // namespace norvak
