// The stand-in's workloads through the installed kubectl: ConfigMaps, a Deployment whose pods
// are containers of a real engine and become ready by their readiness command, the pods' exec
// over SPDY with standard input, output, error and the exit code, and removal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "engineclient/enginetest/engine.h"
#include "standins/kubenode/kubenode_testing.h"
#include "standins/kubenode/podexec.h"

namespace norvak::standins::kubenode {
namespace {

using testing::Cluster;
using testing::KubectlRun;

class WorkloadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = testing::SuiteEngine();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = e->release();
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    if (!engine) GTEST_SKIP() << "no kubectl or no engine service here";
    auto c = Cluster::Start(engine->Host(), {{"build-token", "builder"}});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster = std::move(*c);
  }
  // The engine's containers of this test's pods.
  std::string podContainers() {
    auto out = engine->Run({"ps", "-a", "--format", "{{.Names}}", "--filter", "label=io.kubernetes.pod.namespace=default"});
    return out.ok() ? std::string(base::TrimSpace(*out)) : out.error().Message();
  }

  static engineclient::enginetest::Engine* engine;
  std::unique_ptr<Cluster> cluster;
};
engineclient::enginetest::Engine* WorkloadsTest::engine = nullptr;

std::string configMap(const std::string& ready) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg"},"data":{"ready":")" + ready + R"("}})";
}

// Two pods of busybox, ready once the ConfigMap's file is mounted where the probe reads it.
constexpr const char* kDeployment = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"web","labels":{"app":"web"}},
  "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
    "template":{"metadata":{"labels":{"app":"web"},"annotations":{"note":"kept"}},
      "spec":{"containers":[{"name":"main","image":"localhost/busybox:latest",
        "command":["/bin/busybox","sleep","3600"],
        "readinessProbe":{"exec":{"command":["/bin/busybox","cat","/etc/cfg/ready"]}},
        "volumeMounts":[{"name":"config","mountPath":"/etc/cfg"}]}],
        "volumes":[{"name":"config","configMap":{"name":"cfg"}}]}}}})";

TEST_F(WorkloadsTest, ADeploymentsPodsRunInTheEngineAndKubectlExecsIntoThemOverSpdy) {
  // ConfigMaps: made, refused a second time, replaced, missing ones named.
  const std::string cm = cluster->File("cm.json", configMap("no"));
  KubectlRun r = cluster->Kubectl({"create", "--validate=false", "-f", cm});
  ASSERT_FALSE(r.err) << r.errOut;
  r = cluster->Kubectl({"create", "--validate=false", "-f", cm});
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.errOut.find("AlreadyExists"), std::string::npos) << r.errOut;
  r = cluster->Kubectl({"replace", "--validate=false", "-f", cluster->File("cm2.json", configMap("yes"))});
  ASSERT_FALSE(r.err) << r.errOut;
  r = cluster->Kubectl({"get", "configmap", "cfg", "-o", "jsonpath={.data.ready}"});
  EXPECT_EQ(r.out, "yes") << r.errOut;
  r = cluster->Kubectl({"get", "configmap", "none"});
  EXPECT_NE(r.errOut.find(R"(configmaps "none" not found)"), std::string::npos) << r.errOut;

  // A name that is no DNS subdomain names no folder of the node.
  r = cluster->Kubectl({"create", "--raw", "/apis/apps/v1/namespaces/default/deployments", "-f",
                        cluster->File("escape.json", R"({"metadata":{"name":"../../escape"},"spec":{"replicas":0,
                          "template":{"spec":{"containers":[{"name":"main","image":"localhost/busybox:latest"}]}}}})")});
  EXPECT_NE(r.errOut.find("metadata.name: Invalid value"), std::string::npos) << r.errOut;

  // The Deployment: its pods become ready as the probe passes, polled without a watch.
  r = cluster->Kubectl({"create", "--validate=false", "-f", cluster->File("web.json", kDeployment)});
  ASSERT_FALSE(r.err) << r.errOut;
  std::string ready;
  for (int i = 0; i < 300 && ready != "2"; i++) {
    ready = cluster->Kubectl({"get", "deployment", "web", "-o", "jsonpath={.status.readyReplicas}"}).out;
    if (ready != "2") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(ready, "2");
  r = cluster->Kubectl({"get", "pods", "-l", "app=web", "-o", "jsonpath={range .items[*]}{.metadata.name} {.status.phase} {.metadata.annotations.note}{\"\\n\"}{end}"});
  ASSERT_FALSE(r.err) << r.errOut;
  auto lines = base::Split(std::string(base::TrimSpace(r.out)), "\n");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const std::string pod = base::Fields(lines[0])[0];
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("web-") && l.ends_with(" Running kept")) << l;
  EXPECT_EQ(cluster->Kubectl({"get", "pods", "-l", "app=other", "-o", "name"}).out, "");
  r = cluster->Kubectl({"get", "pods"});
  EXPECT_NE(r.out.find("1/1"), std::string::npos) << r.out << r.errOut;
  // A bearer user without a certificate reads them too; an unknown token is turned away.
  r = cluster->Kubectl({"--kubeconfig", cluster->TokenKubeconfig("build-token"), "get", "pods", "-o", "name"});
  EXPECT_EQ(base::Split(std::string(base::TrimSpace(r.out)), "\n").size(), 2u) << r.out << r.errOut;
  r = cluster->Kubectl({"--kubeconfig", cluster->TokenKubeconfig("other"), "get", "pods", "-o", "name"});
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.errOut.find("Unauthorized"), std::string::npos) << r.errOut;
  EXPECT_EQ(base::Split(podContainers(), "\n").size(), 2u);

  // exec: standard input through, over SPDY at once and after the refused WebSocket.
  const int spdyBefore = cluster->server().Execs().spdy;
  for (bool websockets : {false, true}) {
    SCOPED_TRACE(websockets ? "after the WebSocket refusal" : "SPDY at once");
    r = cluster->Kubectl({"exec", "-i", pod, "--", "/bin/busybox", "cat"}, "line one\nline two\n", websockets);
    EXPECT_FALSE(r.err) << r.errOut;
    EXPECT_EQ(r.out, "line one\nline two\n") << r.errOut;
  }
  EXPECT_EQ(cluster->server().Execs().spdy, spdyBefore + 2);
  EXPECT_GE(cluster->server().Execs().websocketRefused, 1);
  // The command's standard error and exit code, the ConfigMap's file in place.
  r = cluster->Kubectl({"exec", pod, "--", "/bin/sh", "-c", "/bin/busybox cat /etc/cfg/ready; echo oops >&2; exit 3"});
  EXPECT_EQ(r.code, 3) << r.errOut;
  EXPECT_EQ(r.out, "yes");
  EXPECT_NE(r.errOut.find("oops"), std::string::npos) << r.errOut;
  r = cluster->Kubectl({"exec", "web-none", "--", "/bin/busybox", "true"});
  EXPECT_NE(r.errOut.find(R"(pods "web-none" not found)"), std::string::npos) << r.errOut;

  // A pod whose probe fails runs and stays unready however often it is asked.
  std::string late = kDeployment;
  late.replace(late.find("\"replicas\":2"), 12, "\"replicas\":1");
  late.replace(late.find("/etc/cfg/ready\"]"), 14, "/etc/cfg/gone");
  for (const char* name : {"\"web\"", "\"app\":\"web\""}) {
    for (size_t at = late.find(name); at != std::string::npos; at = late.find(name, at + 1)) {
      late.replace(at, std::strlen(name), std::string(name).replace(std::string(name).find("web"), 3, "late"));
    }
  }
  r = cluster->Kubectl({"create", "--validate=false", "-f", cluster->File("late.json", late)});
  ASSERT_FALSE(r.err) << r.errOut;
  for (int i = 0; i < 2; i++) {
    r = cluster->Kubectl({"get", "deployment", "late", "-o", "jsonpath={.status.replicas}/{.status.readyReplicas}"});
    EXPECT_EQ(r.out, "1/0") << r.errOut;
  }

  // Removal takes the pods' containers with it; the server's end takes the rest.
  r = cluster->Kubectl({"delete", "deployment", "web"});
  ASSERT_FALSE(r.err) << r.errOut;
  EXPECT_EQ(podContainers().find("web-"), std::string::npos);
  EXPECT_EQ(base::Split(cluster->Kubectl({"get", "pods", "-o", "name"}).out, "\n")[0].find("pod/late-"), 0u);
  EXPECT_NE(cluster->Kubectl({"delete", "deployment", "web"}).errOut.find(R"(deployments.apps "web" not found)"), std::string::npos);
  cluster->server().Close();
  EXPECT_EQ(podContainers(), "");
}

}  // namespace
}  // namespace norvak::standins::kubenode
