// A node without an engine runs a Deployment's pods itself, through the API as kubectl reaches
// it: from an image folder the node holds, in namespaces of their own, with the ConfigMap bound
// read-only, ready by a probe run inside them, their output as the pods' logs, and gone with the
// Deployment. References that name no image folder are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "standins/kubenode/kubenode_testing.h"

namespace norvak::standins::kubenode {
namespace {

namespace fs = std::filesystem;
using testing::Cluster;
using testing::KubectlRun;

class NodeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access(testing::kKubectl, X_OK) != 0) GTEST_SKIP() << "needs root and kubectl";
    // The image: busybox with a shell and sleep, run as sleep unless the pod says otherwise.
    const std::string image = dir_.Join("images/localhost/busybox/latest");
    fs::create_directories(image + "/rootfs/bin");
    fs::copy_file("/usr/bin/busybox", image + "/rootfs/bin/busybox");
    for (const char* applet : {"sh", "sleep", "cat", "echo", "touch", "hostname", "test", "grep"}) {
      fs::create_symlink("busybox", image + "/rootfs/bin/" + applet);
    }
    std::ofstream(image + "/config.json") << R"({"Cmd":["/bin/sleep","3600"],"Env":["PATH=/bin","FROM=image"]})";
    rootfs_ = image + "/rootfs";
    runDir_ = dir_.Join("run");
    auto c = Cluster::Start("", {}, [this](APIServerOptions& o) {
      o.nodeName = "kubox-node";
      o.nodeRuntime = {dir_.Join("images"), runDir_, KUBENODE_PATH};
    });
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
  }

  KubectlRun kubectl(const std::vector<std::string>& args) { return cluster_->Kubectl(args); }
  // Waits until the jsonpath of the object reads want, and gives what it read last.
  std::string await(const std::vector<std::string>& object, const std::string& jsonpath, const std::string& want) {
    std::vector<std::string> args{"get"};
    args.insert(args.end(), object.begin(), object.end());
    args.insert(args.end(), {"-o", "jsonpath=" + jsonpath});
    std::string got;
    for (int i = 0; i < 600 && got != want; i++) {
      got = kubectl(args).out;
      if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }
  std::string deployment(const std::string& name, const std::string& image, const std::string& command) {
    return cluster_->File(name + ".json", R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":")" + name +
                                              R"("},"spec":{"replicas":1,"selector":{"matchLabels":{"app":")" + name +
                                              R"("}},"template":{"metadata":{"labels":{"app":")" + name +
                                              R"("}},"spec":{"containers":[{"name":"main","image":")" + image + "\"" +
                                              command + "}]" + volumes_ + "}}}}");
  }

  platform::testing::TempDir dir_;
  std::string rootfs_, runDir_, volumes_;
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(NodeRuntimeTest, ADeploymentsPodRunsInNamespacesOfItsOwnFromTheNodesImage) {
  ASSERT_FALSE(kubectl({"create", "--validate=false", "-f",
                        cluster_->File("cm.json", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg"},)"
                                                  R"("data":{"ready":"yes"}})")})
                   .err);
  // The probe passes only inside the pod: the ConfigMap's file is there and cannot be written,
  // and the probe, as the pod, has only the capabilities an engine leaves a container.
  volumes_ = R"(,"volumes":[{"name":"config","configMap":{"name":"cfg"}}])";
  const std::string web = deployment("web", "localhost/busybox",
                                     R"(,"args":["sh","-c","echo started $(hostname) as $$ $FROM $MINE; grep CapBnd /proc/self/status; )"
                                     R"(touch /written; exec sleep 3600"],)"
                                     R"("command":["/bin/busybox"],"env":[{"name":"MINE","value":"pod"}],)"
                                     R"("readinessProbe":{"exec":{"command":["/bin/sh","-c","test $(cat /etc/cfg/ready) = yes && ! touch /etc/cfg/x && )"
                                     R"(grep -q 'CapBnd:.00000000800405fb' /proc/self/status"]}},)"
                                     R"("volumeMounts":[{"name":"config","mountPath":"/etc/cfg","readOnly":true}])");
  KubectlRun r = kubectl({"create", "--validate=false", "-f", web});
  ASSERT_FALSE(r.err) << r.errOut;
  ASSERT_EQ(await({"deployment", "web"}, "{.status.readyReplicas}", "1"), "1")
      << kubectl({"get", "pods", "-o", "yaml"}).out;
  const std::string pod = kubectl({"get", "pods", "-l", "app=web", "-o", "jsonpath={.items[0].metadata.name}"}).out;
  EXPECT_EQ(kubectl({"get", "pod", pod, "-o", "jsonpath={.status.phase} {.spec.nodeName}"}).out, "Running kubox-node");
  // Its own host name and PID namespace, the image's environment under the pod's, and its
  // writes kept from the image.
  r = kubectl({"logs", pod});
  EXPECT_EQ(r.out, "started " + pod + " as 1 image pod\nCapBnd:\t00000000800405fb\n") << r.errOut;
  EXPECT_FALSE(fs::exists(rootfs_ + "/written"));
  EXPECT_NE(kubectl({"exec", pod, "--", "true"}).errOut.find("does not serve exec"), std::string::npos);

  // Images the node does not hold, or references that name no folder of the images folder, leave
  // the pod pending with the reason.
  volumes_.clear();
  const struct {
    const char *name, *image, *why;
  } pending[] = {
      {"absent", "localhost/other:1.0", R"(image "localhost/other:1.0" is not present on this node)"},
      {"up", "../../busybox/latest", R"(invalid image reference "../../busybox/latest")"},
      {"inner", "localhost/../localhost/busybox", "invalid image reference"},
  };
  for (const auto& c : pending) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(kubectl({"create", "--validate=false", "-f", deployment(c.name, c.image, "")}).err);
    r = kubectl({"get", "pods", "-l", std::string("app=") + c.name, "-o",
                 "jsonpath={.items[0].status.phase} {.items[0].status.containerStatuses[0].state.waiting.message}"});
    EXPECT_NE(r.out.find("Pending "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
  }

  // The Deployment's removal ends the pod's processes and its folder.
  fs::path podDir;
  for (const auto& e : fs::directory_iterator(runDir_)) podDir = e.path();
  auto pid = base::ReadFile((podDir / "pid").string());
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  const std::string status = "/proc/" + std::string(base::TrimSpace(*pid)) + "/status";
  ASSERT_TRUE(fs::exists(status));
  ASSERT_FALSE(kubectl({"delete", "deployment", "web"}).err);
  EXPECT_FALSE(fs::exists(podDir));
  bool gone = false;
  for (int i = 0; i < 600 && !gone; i++) {
    auto text = base::ReadFile(status);
    gone = !text.ok() || text->find("State:\tZ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the pod's first process outlived its Deployment";
}

}  // namespace
}  // namespace norvak::standins::kubenode
