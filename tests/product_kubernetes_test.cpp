// The Kubernetes routes of the running product, as the UI and a user's curl reach them on the
// backend pipe: the cluster's state, a start that pulls the cluster's images through the VM's
// engine from a mirror (the registry stand-in, reached as the host from the VM, serving the
// binaries image the build ships), writes the user's kubeconfig and has the VM's lifecycle
// server start the node until it runs, the state and its stream following it; kubectl reaching
// the node through the user's kubeconfig and the published API port; a reset that makes the
// cluster anew with new certificates, and a stop; then the cluster whose nodes are containers.
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/pkg/kubernetes/images/images.h"
#include "standins/registry/kubernetes.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

class ProductKubernetesTest : public ProductE2ETest {
 protected:
  std::string pipe() { return dir_ + "/pipes/norvakBackendApiServer"; }
  // A call with curl: the body and the status. A start pulls ten images and a reset starts the
  // cluster again, which on a loaded machine takes minutes.
  std::pair<std::string, int> call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args{"-sS", "--max-time", "420", "-X", method, "-w", "\n%{http_code}", "--unix-socket", pipe()};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << method << " " << path << ": " << err.Message();
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {out, 0};
    return {out.substr(0, nl), std::atoi(out.c_str() + nl + 1)};
  }
  base::json::Any state() {
    auto [body, status] = call("GET", "/kubernetes");
    EXPECT_EQ(status, 200) << body;
    return base::json::Any::parse(body, nullptr, false);
  }
};

// kubectl on the host with the user's kubeconfig: its output and whether it succeeded.
std::pair<std::string, bool> kubectl(const std::string& kubeconfig, std::vector<std::string> args) {
  std::vector<std::string> argv = {"--kubeconfig", kubeconfig, "--context", "norvak-desktop", "--request-timeout=20s"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [out, err] = base::Command("kubectl", argv).CombinedOutput();
  return {out, !err};
}

TEST_F(ProductKubernetesTest, AClusterStartsThroughTheVMsEngineRunsAnswersKubectlResetsAndStops) {
  // The mirror asks for the user's credentials, which the user's credential store holds: the
  // command line reaches them through the installation's helper, which corehost names in the
  // command line's configuration.
  standins::registry::Options mirrorOptions;
  mirrorOptions.users = {{"kube-user", "kube-pass"}};
  auto registry = standins::registry::Server::Start(mirrorOptions);
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  // The VM's engine reaches the host's loopback by the host's name, through corehost's proxy,
  // and speaks plain HTTP to the mirror as the user's engine configuration allows.
  const std::string mirrorHost = "host.norvak.internal:" + (*registry)->Host().substr((*registry)->Host().rfind(':') + 1);
  const std::string repo = mirrorHost + "/k8s-mirror";
  standins::registry::KubernetesImageOptions images;
  images.repository = repo;
  images.binariesArchive = NORVAK_VM_IMAGES_DIR "/kubernetes-binaries.tar";
  auto binaries = standins::registry::PutKubernetesImages(**registry, images);
  ASSERT_TRUE(binaries.ok()) << binaries.error().Message();
  // The cluster of containers takes its node and companion images from a repository of its own,
  // which asks for no credentials: the engine program pulls them with none.
  auto kuboxRegistry = standins::registry::Server::Start();
  ASSERT_TRUE(kuboxRegistry.ok()) << kuboxRegistry.error().Message();
  const std::string kuboxHost = "host.norvak.internal:" + (*kuboxRegistry)->Host().substr((*kuboxRegistry)->Host().rfind(':') + 1);
  const std::string kuboxRepo = kuboxHost + "/kubox";
  ASSERT_FALSE(standins::registry::PutKuboxCompanionImages(**kuboxRegistry, kuboxRepo));
  auto kuboxNode = standins::registry::PutArchivedImage(**kuboxRegistry, kuboxRepo + "/node:v1.31.1",
                                                        NORVAK_VM_IMAGES_DIR "/kubox-node.tar");
  ASSERT_TRUE(kuboxNode.ok()) << kuboxNode.error().Message();
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "kubernetesImagesRepository": ")" << repo
      << R"(", "linuxNorvakdConfiguration": {"insecure-registries": [")" << mirrorHost << R"(", ")" << kuboxHost << R"("]}})";
  // The user's home on drive C:, whose folders the VM's engine binds (the dashboard helper
  // reads the kubeconfig there).
  const std::string home = drives() + "/c/Users/me";
  fs::create_directories(home);
  installAskmate(home);
  startProduct({"HOME=" + home});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(base::Contains(readFile(home + "/.norvak/config.json"), R"("credsStore": "desktop")"))
      << readFile(home + "/.norvak/config.json");
  auto first = state();
  EXPECT_EQ(first["status"], "disabled") << first.dump();
  EXPECT_EQ(first["content"]["version"], "v1.32.2");

  // Without the user's credentials the mirror refuses the pull: the start fails, and the state
  // tells why in words; where the error was made is in the log only.
  auto [refused, refusedCode] = call("POST", "/kubernetes/start");
  EXPECT_EQ(refusedCode, 500) << refused;
  auto failed = state();
  EXPECT_EQ(failed["status"], "failed to start") << failed.dump();
  const std::string why = failed["error"].is_string() ? failed["error"].get<std::string>() : "";
  EXPECT_NE(why.find("\"description\""), std::string::npos) << failed.dump();
  EXPECT_EQ(why.find("stacktrace"), std::string::npos) << why;
  EXPECT_EQ(refused.find("stacktrace"), std::string::npos) << refused;
  EXPECT_NE(output().find("stacktrace"), std::string::npos) << "the stack did not reach the log";

  base::Command login(app_ + "/resources/bin/norvak-credential-desktop.exe", {"store"});
  login.Env = std::vector<std::string>{"NORVAK_FOLDERS_ROOT=" + root_, "HOME=" + home,
                                       "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::ofstream(dir_ + "/login.json") << R"({"ServerURL":")" << mirrorHost
                                      << R"(","Username":"kube-user","Secret":"kube-pass"})";
  int request = ::open((dir_ + "/login.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(request, 0);
  login.Stdin = base::Stdio::Fd(request);
  auto [stored, storeErr] = login.CombinedOutput();
  ::close(request);
  ASSERT_FALSE(storeErr) << stored;

  // A reader of the stream, as the UI follows the start.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto [streamCtx, stopStream] = base::WithCancel(kBg);
  base::Command stream(streamCtx, "curl", {"-sS", "-N", "--unix-socket", pipe(), "http://ipc/kubernetes/events"});
  stream.Stdout = base::Stdio::Fd(fds[1]);
  ASSERT_FALSE(stream.Start());
  ::close(fds[1]);

  auto [started, code] = call("POST", "/kubernetes/start");
  ASSERT_EQ(code, 200) << started << "\n" << output();
  auto running = state();
  EXPECT_EQ(running["status"], "running") << running.dump();
  EXPECT_EQ(running["content"]["progressMessage"], "Kubernetes is up and running");

  // The stream carried the start's steps up to the running cluster.
  std::string seen;
  char buf[4096];
  while (!base::Contains(seen, "\"status\":\"running\"")) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  for (const char* step : {"pulling images", "preparing configuration", "starting Kubernetes",
                           "starting tunnelry-controller and storage-provisioner",
                           "waiting for kubelet to connect to apiserver", "waiting for node to be ready"}) {
    EXPECT_NE(seen.find(std::string("\"progressMessage\":\"") + step + "\""), std::string::npos) << step << "\n" << seen;
  }
  EXPECT_NE(seen.find("\"status\":\"running\""), std::string::npos) << seen;
  stopStream();
  stream.Wait().IgnoreError();
  ::close(fds[0]);

  // The VM's engine holds every image under the name the cluster looks for, and the binaries
  // image as the mirror has it; it runs the system pods and the two controllers.
  const std::string held = podman({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  for (const auto& [expected, mirror] : kubernetes::images::ImageTable(repo)) {
    EXPECT_TRUE(base::Contains(held, expected.substr(expected.find('/') + 1))) << expected << "\n" << held;
    EXPECT_FALSE(base::Contains(held, mirror)) << mirror << "\n" << held;
  }
  EXPECT_TRUE(base::Contains(held, kubernetes::images::BinariesImage(repo))) << held;
  const std::string pods = podman({"ps", "--filter", "label=io.kubernetes.pod.namespace=kube-system", "--format",
                                   "{{index .Labels \"io.kubernetes.container.name\"}}"});
  for (const char* pod : {"kube-apiserver", "kube-controller-manager", "coredns", "storage-provisioner",
                          "tunnelry-controller"}) {
    EXPECT_TRUE(base::Contains(pods, pod)) << pod << "\n" << pods;
  }
  bool authenticated = false;
  for (const auto& r : (*registry)->Requests()) authenticated |= r.Header.Get("Authorization").starts_with("Basic ");
  EXPECT_TRUE(authenticated);

  // kubectl reaches the node through the user's kubeconfig and the published API port.
  const std::string kubeconfig = home + "/.kube/config";
  const std::string firstConfig = readFile(kubeconfig);
  EXPECT_TRUE(base::Contains(firstConfig, "name: norvak-desktop")) << firstConfig;
  auto [nodes, nodesOK] = kubectl(kubeconfig, {"get", "nodes"});
  EXPECT_TRUE(nodesOK) << nodes;
  EXPECT_TRUE(base::Contains(nodes, "norvak-desktop") && base::Contains(nodes, "Ready")) << nodes;
  // The assistant's Kubernetes tools, once the user has switched their toolbox on, run kubectl
  // with the user's kubeconfig on the same cluster.
  {
    const std::vector<std::string> env = {"HOME=" + home, "NORVAK_FOLDERS_ROOT=" + root_, "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
                                          "APPDATA=" + home + "/AppData/Roaming", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto tools = askmateTools(env, {{"list_nodes", "{}"}});
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_TRUE(tools[0].starts_with("error: ")) << "the toolbox is off by default: " << tools[0];
    base::Command enable(base::json::Any::parse(bodyOf(backend("/constants")))["norvakAskmateBinary"].get<std::string>(),
                         {"config", "set-feature", "kubernetes", "true"});
    enable.Env = env;
    auto [enabled, enableErr] = enable.CombinedOutput();
    ASSERT_FALSE(enableErr) << enabled;
    tools = askmateTools(env, {{"list_nodes", R"({"namespace":"default"})"}, {"list_namespaces", "{}"}});
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_TRUE(base::Contains(tools[0], "norvak-desktop") && base::Contains(tools[0], "Ready")) << tools[0];
    EXPECT_TRUE(base::Contains(tools[1], "kube-system")) << tools[1];
  }

  // The dashboard helper puts the dashboard into the cluster through its API with the user's
  // credentials: its pod runs on the node; switching the setting off deletes it again. The
  // helper's pull sends no credentials, which the mirror wants: the engine holds the helper the
  // installation ships under the mirror's name, and the failed pull is only logged.
  podman({"load", "-q", "-i", NORVAK_VM_IMAGES_DIR "/kubernetes-dashboard-helper.tar"});
  podman({"tag", "registry.norvak.example/norvak/desktop-kubernetes-dashboard-helper:v1.2",
          repo + "/desktop-kubernetes-dashboard-helper:v1.2"});
  auto dashboardPods = [&](const std::string& status) {
    return podman({"ps", "-a", "--filter", "label=io.kubernetes.pod.namespace=kubernetes-dashboard", "--filter",
                   "status=" + status, "--format", "{{index .Labels \"io.kubernetes.container.name\"}}"});
  };
  auto [on, onCode] = call("POST", "/app/settings", R"({"kubernetesDashboardEnabled":true})");
  ASSERT_EQ(onCode, 200) << on << "\n" << output();
  EXPECT_TRUE(base::Contains(output(), "dashboard: installation complete")) << output();
  EXPECT_TRUE(base::Contains(output(), "install: the dashboard of the context norvak-desktop runs")) << output();
  EXPECT_EQ(base::TrimSpace(dashboardPods("running")), "kubernetes-dashboard") << output();
  auto [off, offCode] = call("POST", "/app/settings", R"({"kubernetesDashboardEnabled":false})");
  ASSERT_EQ(offCode, 200) << off << "\n" << output();
  EXPECT_TRUE(base::Contains(output(), "dashboard: uninstallation complete")) << output();
  for (const char* status : {"running", "exited", "created"}) EXPECT_EQ(dashboardPods(status), "") << status << output();

  // A builder of the build tools on the cluster, made through the build backend corehost runs
  // with the user's kubeconfig: its Deployment's pod runs the build engine image the VM's
  // engine holds; the backend's own client reaches the pod's engine over the pod's exec, and so
  // does kubectl; deleting the builder takes the Deployment with its pod and container.
  importBuildEngineImage();
  if (HasFatalFailure()) return;
  auto builds = [&](const std::string& path, const std::string& body) {
    return backend(path, body, "norvakDesktopBuildServer");
  };
  const std::string made = builds("/builders", R"({"name":"kb","driver":"kubernetes","driverOpts":{"timeout":"60s"},)"
                                               R"("bootstrap":true})");
  ASSERT_EQ(made, "kb\n200") << made << "\n" << output();
  auto [node, deploymentOK] = kubectl(kubeconfig, {"get", "deployments", "-o", "jsonpath={.items[*].metadata.name}"});
  EXPECT_TRUE(deploymentOK && node.starts_with("craftmill-")) << node;
  auto [builderPods, podsOK] = kubectl(kubeconfig, {"get", "pods", "-l", "app=" + node, "-o",
                                                    "jsonpath={.items[*].status.phase} {.items[*].metadata.name}"});
  ASSERT_TRUE(podsOK && builderPods.starts_with("Running " + node + "-")) << builderPods;
  const std::string builderPod = builderPods.substr(builderPods.find(' ') + 1);
  // The assistant's tools see the builder's Deployment and its pod as kubectl does.
  {
    auto tools = askmateTools({"HOME=" + home, "NORVAK_FOLDERS_ROOT=" + root_, "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
                               "APPDATA=" + home + "/AppData/Roaming", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                              {{"list_deployments", R"({"namespace":"default"})"}, {"list_pods", R"({"namespace":"default"})"}});
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_TRUE(base::Contains(tools[0], node)) << tools[0];
    EXPECT_TRUE(base::Contains(tools[1], builderPod) && base::Contains(tools[1], "Running")) << tools[1];
  }
  // The builders' stream shows the pod as the builder's node, running, and its storage as the
  // pod's engine answered the backend over the exec connection (an error in its place else).
  std::string listed;
  EXPECT_TRUE(await([&] {
    base::Command c("curl", {"-sS", "-N", "--max-time", "1", "--unix-socket", dir_ + "/pipes/norvakDesktopBuildServer",
                             "http://ipc/builders/stream"});
    listed = c.Output().first;
    return base::Contains(listed, R"("Name":"kb","Driver":"kubernetes","Nodes":[{"Name":")" + node + "\"") &&
           base::Contains(listed, "\"" + builderPod + R"(":{"Status":"running",)") &&
           base::Contains(listed, "\"" + builderPod + R"(":{"Total":0,"InUse":0,"Shared":0,"ByType":{},"LastLoad":")");
  })) << listed;
  auto [workers, workersOK] = kubectl(kubeconfig, {"exec", "-i", builderPod, "--", "mortise", "debug", "workers"});
  EXPECT_TRUE(workersOK) << workers;
  EXPECT_TRUE(base::Contains(podman({"ps", "--format", "{{.Names}}"}), builderPod)) << builderPod;
  EXPECT_EQ(builds("/builders/kb/delete", "{}"), "\n200") << output();
  for (const char* kind : {"deployments", "pods"}) {
    auto [left, leftOK] = kubectl(kubeconfig, {"get", kind, "-o", "name"});
    EXPECT_TRUE(leftOK && left.find('/') == std::string::npos) << kind << ": " << left;
  }
  EXPECT_FALSE(base::Contains(podman({"ps", "-a", "--format", "{{.Names}}"}), builderPod)) << builderPod;

  // A reset makes the cluster anew: new certificates in the user's kubeconfig, which kubectl
  // uses against the new node.
  auto [reset, resetCode] = call("POST", "/kubernetes/reset");
  ASSERT_EQ(resetCode, 200) << reset << "\n" << output();
  EXPECT_EQ(state()["status"], "running");
  const std::string secondConfig = readFile(kubeconfig);
  EXPECT_TRUE(base::Contains(secondConfig, "name: norvak-desktop")) << secondConfig;
  EXPECT_NE(secondConfig, firstConfig) << "the reset kept the certificates";
  auto [again, againOK] = kubectl(kubeconfig, {"get", "nodes", "-o", "name"});
  EXPECT_TRUE(againOK) << again;
  EXPECT_EQ(base::TrimSpace(again), "node/norvak-desktop");

  // The stop reaches the VM's lifecycle server, which ends the node: the API no longer answers.
  auto [stopped, stopCode] = call("POST", "/kubernetes/stop");
  EXPECT_EQ(stopCode, 200) << stopped << "\n" << output();
  auto last = state();
  EXPECT_EQ(last["status"], "disabled") << last.dump();
  auto [after, afterOK] = kubectl(kubeconfig, {"get", "nodes"});
  EXPECT_FALSE(afterOK) << after;
  EXPECT_EQ(podman({"ps", "-q", "--filter", "label=io.kubernetes.pod.namespace=kube-system"}), "");

  // The user switches to the cluster whose nodes are containers of the VM's engine: two nodes
  // from the node image the build ships, served with the companions by that repository; kubectl
  // on the host reaches the control plane's API through the port the engine published, and
  // sees both nodes Ready once the worker's kubelet has registered.
  auto [kubox, kuboxCode] = call("POST", "/app/settings", R"({"kubernetesMode":"kubox","kubernetesNodesCount":2,)"
                                                          R"("kubernetesImagesRepository":")" + kuboxRepo + R"("})");
  ASSERT_EQ(kuboxCode, 200) << kubox << "\n" << output();
  auto [kuboxStarted, kuboxStart] = call("POST", "/kubernetes/start");
  ASSERT_EQ(kuboxStart, 200) << kuboxStarted << "\n" << output();
  EXPECT_EQ(state()["status"], "running");
  auto [server, serverOK] = kubectl(kubeconfig, {"config", "view", "--minify", "-o", "jsonpath={.clusters[0].cluster.server}"});
  EXPECT_TRUE(serverOK && server.starts_with("https://127.0.0.1:")) << server;
  std::string kuboxNodes;
  EXPECT_TRUE(await([&] {
    kuboxNodes = kubectl(kubeconfig, {"get", "nodes", "--no-headers"}).first;
    int ready = 0;
    for (const auto& line : base::Split(kuboxNodes, "\n")) {
      auto f = base::Fields(line);
      ready += f.size() >= 2 && (f[0] == "desktop-control-plane" || f[0] == "desktop-worker") && f[1] == "Ready";
    }
    return ready == 2;
  })) << kuboxNodes << "\n" << podman({"ps", "-a"});
  // The nodes' registry hosts are the VM's own file, not an empty folder in its place.
  EXPECT_TRUE(base::Contains(podman({"exec", "desktop-worker", "cat", "/etc/containerd/certs.d/_default/hosts.toml"}),
                             "registry-mirror:5000"));
  for (const char* c : {"kubox-registry-mirror", "kubox-cloud-provider"}) {
    EXPECT_EQ(base::TrimSpace(podman({"inspect", "--format", "{{.State.Running}}", c})), "true") << c;
  }
  // The dashboard helper reaches this cluster's API where the user's kubectl does, on the host's
  // loopback; the dashboard's pod runs on the control plane by the node's own runtime, from the
  // pause image the node holds, and goes with the uninstall.
  podman({"load", "-q", "-i", NORVAK_VM_IMAGES_DIR "/kubernetes-dashboard-helper.tar"});
  podman({"tag", "registry.norvak.example/norvak/desktop-kubernetes-dashboard-helper:v1.2",
          kuboxRepo + "/desktop-kubernetes-dashboard-helper:v1.2"});
  const size_t kuboxLog = output().size();
  auto [kuboxOn, kuboxOnCode] = call("POST", "/app/settings", R"({"kubernetesDashboardEnabled":true})");
  ASSERT_EQ(kuboxOnCode, 200) << kuboxOn << "\n" << output();
  EXPECT_TRUE(base::Contains(output().substr(kuboxLog), "install: the dashboard of the context norvak-desktop runs"))
      << output().substr(kuboxLog);
  auto [dashboard, dashboardOK] = kubectl(kubeconfig, {"get", "pods", "-n", "kubernetes-dashboard", "-o",
                                                       "jsonpath={.items[*].status.phase} {.items[*].spec.nodeName}"});
  EXPECT_TRUE(dashboardOK) << dashboard;
  EXPECT_EQ(dashboard, "Running desktop-control-plane") << podman({"exec", "desktop-control-plane", "cat", "/var/log/kubox/apiserver.log"});
  auto [kuboxOff, kuboxOffCode] = call("POST", "/app/settings", R"({"kubernetesDashboardEnabled":false})");
  ASSERT_EQ(kuboxOffCode, 200) << kuboxOff << "\n" << output();
  EXPECT_TRUE(base::Contains(output().substr(kuboxLog), "dashboard: uninstallation complete")) << output().substr(kuboxLog);
  auto [dashboardGone, goneOK] = kubectl(kubeconfig, {"get", "pods", "-n", "kubernetes-dashboard", "-o", "name"});
  EXPECT_TRUE(goneOK && base::TrimSpace(dashboardGone).empty()) << dashboardGone;
  auto [kuboxStopped, kuboxStop] = call("POST", "/kubernetes/stop");
  EXPECT_EQ(kuboxStop, 200) << kuboxStopped << "\n" << output();
  EXPECT_EQ(podman({"ps", "-aq", "--filter", "network=kubox"}), "");
  stopProduct();
}

// The dashboard from the helper the installation ships, with no registry that serves it: the
// setting loads it into the VM's engine and runs its install, which refuses a kubeconfig without
// the cluster of the context and says so; the route runs the helper and answers an address
// whose health URL the host reaches; switching the setting off cannot reach the cluster either,
// so the helper and its image stay, as after any failed uninstall.
TEST_F(ProductKubernetesTest, TheShippedDashboardHelperLoadsWithoutARegistryAndRunsButNeedsTheCluster) {
  // The user's home on drive C:, whose folders the VM's engine binds.
  const std::string home = drives() + "/c/Users/me";
  fs::create_directories(home + "/.kube");
  std::ofstream(home + "/.kube/config")
      << "apiVersion: v1\nkind: Config\ncontexts:\n- name: norvak-desktop\n  context:\n    cluster: norvak-desktop\n"
         "current-context: norvak-desktop\n";
  startProduct({"HOME=" + home});
  if (HasFatalFailure()) return;
  const std::string helper = "norvak-desktop-kubernetes-dashboard-helper";
  auto [before, beforeCode] = call("POST", "/kubernetes/dashboard/run");
  EXPECT_EQ(beforeCode, 200) << before;
  EXPECT_TRUE(base::Contains(before, "dashboardNotInstalled")) << before;

  auto [on, onCode] = call("POST", "/app/settings", R"({"kubernetesDashboardEnabled":true})");
  ASSERT_EQ(onCode, 200) << on << "\n" << output();
  EXPECT_TRUE(base::Contains(output(), "dashboard: install failed")) << output();
  EXPECT_TRUE(base::Contains(output(), "install: no cluster of the context norvak-desktop in /root/.kube/config"))
      << output();
  EXPECT_TRUE(base::Contains(podman({"images", "--format", "{{.Repository}}:{{.Tag}}"}),
                             "norvak/desktop-kubernetes-dashboard-helper:v1.2"))
      << output();
  EXPECT_FALSE(base::Contains(podman({"ps", "-a", "--format", "{{.Names}}"}), helper + "-installer"));

  auto [run, runCode] = call("POST", "/kubernetes/dashboard/run");
  ASSERT_EQ(runCode, 200) << run << "\n" << output();
  auto answer = base::json::Any::parse(run, nullptr, false);
  ASSERT_EQ(answer.value("status", ""), "dashboardAvailable") << run;
  const std::string url = answer.value("dashboardUrl", "");
  ASSERT_TRUE(url.starts_with("http://localhost:")) << run;
  auto [health, healthErr] = curlURL(url + "/dashboard-helper/healthcheck");
  EXPECT_FALSE(healthErr) << healthErr.Message();
  EXPECT_EQ(base::TrimSpace(health), R"({"status":"ready"})");
  EXPECT_TRUE(base::Contains(podman({"ps", "--format", "{{.Names}}"}), helper));

  auto [off, offCode] = call("POST", "/app/settings", R"({"kubernetesDashboardEnabled":false})");
  ASSERT_EQ(offCode, 200) << off;
  EXPECT_TRUE(base::Contains(output(), "dashboard: uninstall failed")) << output();
  EXPECT_TRUE(base::Contains(podman({"ps", "-a", "--format", "{{.Names}}"}), helper)) << output();
  auto [after, afterCode] = call("POST", "/kubernetes/dashboard/run");
  EXPECT_TRUE(base::Contains(after, "dashboardAvailable")) << after;
  podman({"rm", "-f", helper});
}

}  // namespace
}  // namespace norvak::producttest
