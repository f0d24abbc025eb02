// The engine node provider against podman's service, through the engine program's stand-in:
// a cluster of containers made from a tiny node image built here, its kubeconfig exported and
// read back by kubectl, its logs collected, and the cluster deleted.
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "kubeclusters/pkg/cluster/internal/deletecluster/delete.h"
#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/nodeimage.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/providerengine.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/internal/apis/config/encoding/load.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {
namespace {

namespace fs = std::filesystem;
namespace config = pkg::internal::apis::config;

// Every line the library writes, with its level.
class Recorder : public log::Logger, public log::InfoLogger {
 public:
  // The prefix records where a line came from: "E " for errors, "W " for warnings and the
  // verbosity number for information. A test can so ask for source and text in one substring, such
  // as "1 Image: ".
  void Error(const std::string& m) override { add("E " + m); }
  // The recorder serves as its own InfoLogger: V notes the level and Info reads it back, so a
  // level stays in force until the next call of V.
  log::InfoLogger& V(log::Level l) override {
    level_ = l;
    return *this;
  }
  void Warn(const std::string& m) override { add("W " + m); }
  // Saying yes whatever the level makes verbose lines arrive too; the tests look for one written
  // at level 1.
  bool Enabled() const override { return true; }
  void Info(const std::string& m) override { add(std::to_string(level_) + " " + m); }
  // Hands out a copy made under the lock, so that callers can walk it while other threads still
  // add lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The part must lie within one recorded entry; text that the library writes in two calls is not
  // found as a whole.
  bool Has(const std::string& part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void add(std::string l) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  log::Level level_ = 0;
};

using nodes::nodestest::RunOutput;

// The engine, image and network are made once and shared by the tests of the suite; dir_ is each
// test's own. Cluster and container names carry a letter per test (k, h, o, m) and the process id,
// so that neither tests nor parallel runs of the program collide.
class EngineProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves engine_ null, which is what SetUp reads to skip each test.
    if (!engineclient::enginetest::Available()) return;
    image_ = base::Sprintf("localhost/kubox-node-test-%d:v1", ::getpid());
    auto e = nodes::nodestest::StartProviderEngine({.image = image_,
                                                    .loadBalancerImage = kLoadBalancerImage,
                                                    .networkOverrideEnv = kNetworkOverrideEnv,
                                                    .network = base::Sprintf("kubox-t%d", ::getpid()),
                                                    .cliPath = NORVAK_CLI_PATH,
                                                    .kubenodePath = KUBENODE_PATH});
    ASSERT_TRUE(e.ok()) << e.error().Message();
    provider_ = std::move(*e);
    // A borrowed pointer into provider_, which owns the engine; that is why the teardown clears it
    // together with the owner.
    engine_ = provider_->engine.get();
    bin_ = provider_->bin;
    network_ = provider_->network;
  }
  static void TearDownTestSuite() {
    provider_.reset();
    engine_ = nullptr;
  }
  void SetUp() override {
    if (!engine_) GTEST_SKIP() << "podman is not installed";
    dir_ = engine_->Dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  // Builds a configuration with one node per role, in the order given, so that a test can reach a
  // node by its index. The defaults come last, when the nodes are already in place.
  config::Cluster cluster(const std::string& name, std::vector<std::string> roles) {
    config::Cluster c;
    c.Name = name;
    for (const auto& r : roles) {
      config::Node n{.Role = r, .Image = image_};
      // The node programs' libraries.
      n.ExtraMounts.push_back({.ContainerPath = BUILD_DIR, .HostPath = BUILD_DIR, .Readonly = true});
      c.Nodes.push_back(n);
    }
    config::SetDefaultsCluster(c);
    return c;
  }

  // The template uses index because label keys such as io.kubernetes.pod.namespace contain dots,
  // which a plain field path would split. A failure comes back as text beginning with "ERROR ", so
  // that a comparison prints the reason.
  std::string label(const std::string& node, const std::string& key) {
    auto out = engine_->Run({"inspect", "--format", "{{index .Config.Labels \"" + key + "\"}}", node});
    return out.ok() ? std::string(base::TrimSpace(*out)) : "ERROR " + out.error().Message();
  }

  static inline std::unique_ptr<nodes::nodestest::ProviderEngine> provider_;
  static inline engineclient::enginetest::Engine* engine_ = nullptr;
  static inline std::string image_, bin_, network_;
  std::string dir_;
};

// Sorted, so that the comparisons do not depend on the order in which the engine lists containers.
std::vector<std::string> names(const nodes::Nodes& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) out.push_back(n->String());
  std::sort(out.begin(), out.end());
  return out;
}

// Follows one cluster through its whole life in a single test, since each stage needs the state
// left by the one before: provisioning, queries, kubeconfig, logs and then deletion.
TEST_F(EngineProvider, OneControlPlaneAndTwoWorkersAreProvisionedExportedCollectedAndDeleted) {
  ASSERT_TRUE(IsAvailable());
  Recorder logger;
  auto p = NewProvider(logger);
  EXPECT_EQ(p->String(), "norvak");
  const std::string name = base::Sprintf("k%d", ::getpid());
  config::Cluster c = cluster(name, {"control-plane", "worker", "worker"});
  // Host port 0 asks for a free one; the port really bound is read back from the engine further
  // down.
  c.Nodes[1].ExtraPortMappings.push_back({.ContainerPort = 80, .HostPort = 0, .ListenAddress = "127.0.0.1"});
  ASSERT_FALSE(config::Validate(c));
  auto status = pkg::internal::cli::StatusForLogger(logger);
  base::Error err = p->Provision(base::Context::Background(), status, c);
  ASSERT_FALSE(err) << err.Message() << "\n" << base::Join(logger.Lines(), "");

  // Status lines, the image seen as present, the network override warned about.
  EXPECT_TRUE(logger.Has(" \u2022 Ensuring node image (" + image_ + ") \U0001F5BC  ..."));
  // Provision writes one box and a space for each configured node, so three nodes give three
  // boxes.
  EXPECT_TRUE(logger.Has(" \u2713 Preparing nodes \U0001F4E6 \U0001F4E6 \U0001F4E6 \n"));
  // This line comes from the branch of PullIfNotPresent that returns without a pull, so it also
  // shows that no registry was asked for the local image.
  EXPECT_TRUE(logger.Has("1 Image: " + image_ + " present locally"));
  EXPECT_TRUE(logger.Has("W WARNING: Overriding norvak network"));

  // Names, labels and roles.
  auto clusters = p->ListClusters();
  ASSERT_TRUE(clusters.ok()) << clusters.error().Message();
  // Three containers carry this cluster's label, yet the cluster must be listed once.
  EXPECT_EQ(std::count(clusters->begin(), clusters->end(), name), 1);
  auto ns = p->ListNodes(name);
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  // The first node of a role has no number and the second gets a 2, hence worker and worker2.
  EXPECT_EQ(names(*ns), (std::vector<std::string>{name + "-control-plane", name + "-worker", name + "-worker2"}));
  auto cps = nodeutils::ControlPlaneNodes(*ns);
  ASSERT_TRUE(cps.ok());
  ASSERT_EQ(cps->size(), 1u);
  EXPECT_EQ((*cps)[0]->String(), name + "-control-plane");
  auto workers = nodeutils::SelectNodesByRole(*ns, "worker");
  ASSERT_TRUE(workers.ok());
  EXPECT_EQ(workers->size(), 2u);
  EXPECT_EQ(label(name + "-worker2", kClusterLabelKey), name);
  EXPECT_EQ(label(name + "-worker2", "io.kubernetes.pod.namespace"), "kube-system");
  auto lb = nodeutils::ExternalLoadBalancerNode(*ns);
  ASSERT_TRUE(lb.ok());
  // With a single control plane no load balancer is planned; the lookup still succeeds and yields
  // an empty result instead of an error.
  EXPECT_FALSE(*lb);

  // The API server's binding on a free host port of the configured address; the nodes' address.
  auto endpoint = p->GetAPIServerEndpoint(name);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  EXPECT_TRUE(endpoint->starts_with("127.0.0.1:")) << *endpoint;
  EXPECT_NE(*endpoint, "127.0.0.1:0");
  EXPECT_EQ(*p->GetAPIServerInternalEndpoint(name), name + "-control-plane:6443");
  auto ip = (*cps)[0]->IP();
  ASSERT_TRUE(ip.ok()) << ip.error().Message();
  EXPECT_FALSE(ip->IPv4.empty());
  // Only the first ten characters of the subnet are compared, as the later part of the address
  // belongs to the node itself.
  EXPECT_TRUE(ip->IPv6.starts_with(GenerateULASubnetFromName(network_, 0).substr(0, 10))) << ip->IPv6;
  auto workerPort = engine_->Run({"port", name + "-worker", "80/tcp"});
  ASSERT_TRUE(workerPort.ok());
  EXPECT_TRUE(workerPort->starts_with("127.0.0.1:")) << *workerPort;
  auto version = nodeutils::KubeVersion(*(*cps)[0]);
  ASSERT_TRUE(version.ok()) << version.error().Message();
  EXPECT_EQ(*version, "v1.30.2");
  auto info = p->Info();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_FALSE(info->Rootless);

  // The kubeconfig into a user's file that holds a context of their own, read back by kubectl.
  const std::string kubeconfigPath = dir_ + "/kube/config";
  fs::create_directories(dir_ + "/kube");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the export reads it.
  std::ofstream(kubeconfigPath) << "apiVersion: v1\nkind: Config\nclusters:\n- name: work\n  cluster:\n"
                                   "    server: https://work.example:6443\nusers:\n- name: me\n  user:\n    token: t\n"
                                   "contexts:\n- name: work\n  context:\n    cluster: work\n    user: me\ncurrent-context: work\n";
  ASSERT_FALSE(kubeconfig::Export(*p, name, kubeconfigPath, true));
  // The second export must replace the entries of the first one: the listing below expects the key
  // once, next to the user's own context.
  ASSERT_FALSE(kubeconfig::Export(*p, name, kubeconfigPath, true));
  const std::string key = "norvak-" + name;
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfigPath, "config", "get-contexts", "-o", "name"}), key + "\nwork\n");
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfigPath, "config", "current-context"}), key + "\n");
  // With --minify kubectl keeps only what the current context uses, so index 0 is the exported
  // cluster and not "work".
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfigPath, "config", "view", "--minify", "-o",
                            "jsonpath={.clusters[0].cluster.server} {.users[0].name}"}),
            "https://" + *endpoint + " " + key);
  struct stat st {};
  ASSERT_EQ(::stat(kubeconfigPath.c_str(), &st), 0);
  auto internal = kubeconfig::Get(*p, name, false);
  ASSERT_TRUE(internal.ok());
  // Asked for with false, the kubeconfig names a control-plane host on port 6443 instead of the
  // endpoint published on 127.0.0.1.
  EXPECT_NE(internal->find("server: https://node-control-plane:6443"), std::string::npos) << *internal;

  // Logs: the engine's information, each node's folder with its journals, console and /var/log.
  const std::string logs = dir_ + "/logs";
  err = p->CollectLogs(logs, *ns);
  EXPECT_FALSE(err) << err.Message();
  const std::string cpDir = logs + "/" + name + "-control-plane";
  for (const char* f : {"kubernetes-version.txt", "journal.log", "kubelet.log", "containerd.log", "images.log", "inspect.json", "serial.log"}) {
    ASSERT_EQ(::stat((cpDir + "/" + f).c_str(), &st), 0) << f;
    // The mask drops the file type bits from st_mode and leaves the permissions: reading and
    // writing for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // A file that cannot be opened reads as an empty string, so the loop below also tries again when
  // the version file is absent.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // podman 4.3's remote exec now and then ends a short command's session with its output lost
  // (exit 0, nothing written, between its client and its service): the collection is made
  // again, a few times, while the version came back empty.
  std::string versionText = read(cpDir + "/kubernetes-version.txt");
  for (int again = 1; versionText.empty() && again <= 3; ++again) {
    // Each try gets a folder of its own, such as logs-again1, so the first collection stays
    // untouched for the checks after the loop.
    const std::string retry = logs + "-again" + std::to_string(again);
    EXPECT_FALSE(p->CollectLogs(retry, *ns));
    versionText = read(retry + "/" + name + "-control-plane/kubernetes-version.txt");
  }
  EXPECT_EQ(versionText, "v1.30.2\n");
  EXPECT_EQ(read(cpDir + "/kubelet.log"), "kubelet.service: Started kubelet\n");
  EXPECT_NE(read(cpDir + "/journal.log").find("containerd.service"), std::string::npos);
  EXPECT_NE(read(cpDir + "/images.log").find("pause"), std::string::npos);
  EXPECT_NE(read(cpDir + "/serial.log").find("Reached target Multi-User System."), std::string::npos);
  EXPECT_EQ(read(cpDir + "/pods/link.log"), "pod-log\n") << "a link's target is stored under the link's name";
  EXPECT_NE(read(logs + "/norvak-info.txt").find("CgroupVersion"), std::string::npos);

  // Deletion: the entries leave the kubeconfig, the nodes go, the network stays.
  ASSERT_FALSE(deletecluster::Cluster(logger, *p, name, kubeconfigPath));
  EXPECT_TRUE(logger.Has("0 Deleted nodes: [\""));
  EXPECT_TRUE(p->ListNodes(name)->empty());
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfigPath, "config", "get-contexts", "-o", "name"}), "work\n");
  // Position 0 means that the output begins with "ERROR": the deleted cluster was the current
  // context, and no other one is chosen in its place.
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfigPath, "config", "current-context"}).find("ERROR"), 0u);
  EXPECT_FALSE(EnsureNetwork(base::Context::Background(), network_)) << "the network outlives the cluster and is used again";
}

// Covers what changes with a second control plane: PlanCreation adds a load balancer, which takes
// over the endpoint, while the control planes get ports of their own.
TEST_F(EngineProvider, TwoControlPlanesGetALoadBalancerThatServesTheEndpoint) {
  Recorder logger;
  auto p = NewProvider(logger);
  const std::string name = base::Sprintf("h%d", ::getpid());
  config::Cluster c = cluster(name, {"control-plane", "control-plane", "worker"});
  ASSERT_TRUE(config::ClusterHasImplicitLoadBalancer(c));
  auto status = pkg::internal::cli::StatusForLogger(logger);
  base::Error err = p->Provision(base::Context::Background(), status, c);
  ASSERT_FALSE(err) << err.Message();
  auto ns = p->ListNodes(name);
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(names(*ns), (std::vector<std::string>{name + "-control-plane", name + "-control-plane2",
                                                  name + "-external-load-balancer", name + "-worker"}));
  auto lb = nodeutils::ExternalLoadBalancerNode(*ns);
  ASSERT_TRUE(lb.ok());
  ASSERT_TRUE(*lb);
  EXPECT_EQ((*lb)->String(), name + "-external-load-balancer");
  auto endpointNode = nodeutils::APIServerEndpointNode(*ns);
  ASSERT_TRUE(endpointNode.ok());
  EXPECT_EQ((*endpointNode)->String(), name + "-external-load-balancer");
  EXPECT_EQ(*p->GetAPIServerInternalEndpoint(name), name + "-external-load-balancer:6443");
  // Each control-plane node publishes its API server on its own free port of 127.0.0.1.
  auto a = engine_->Run({"port", name + "-control-plane", "6443/tcp"});
  auto b = engine_->Run({"port", name + "-control-plane2", "6443/tcp"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->starts_with("127.0.0.1:"));
  EXPECT_NE(*a, *b);
  auto secondary = nodeutils::SecondaryControlPlaneNodes(*ns);
  ASSERT_TRUE(secondary.ok());
  ASSERT_EQ(secondary->size(), 1u);
  // The first control plane is left out of the secondary ones, so of two nodes only control-plane2
  // remains.
  EXPECT_EQ((*secondary)[0]->String(), name + "-control-plane2");
  // The load balancer goes with the nodes; the API server's endpoint then has no node to name.
  ASSERT_FALSE(p->DeleteNodes({*lb}));
  // Two control planes are left without a balancer, so neither can stand for the cluster and the
  // lookup must fail instead of picking one.
  auto gone = p->GetAPIServerEndpoint(name);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(),
            "failed to get api server endpoint: expected one control plane node or a load balancer, not 2 and none");
  // Nothing in this test wrote that kubeconfig; the deletion must succeed all the same.
  ASSERT_FALSE(deletecluster::Cluster(logger, *p, name, dir_ + "/kubeconfig"));
  EXPECT_TRUE(p->ListNodes(name)->empty());
}

TEST_F(EngineProvider, AContainerWithoutTheNamespaceLabelIsNoNodeAndNoCluster) {
  Recorder logger;
  auto p = NewProvider(logger);
  const std::string name = base::Sprintf("o%d", ::getpid());
  // The container has the cluster label that nodes carry but lacks kNamespaceLabel, which
  // runArgsForNode and runArgsForLoadBalancer both add. The cluster label alone must not be
  // enough.
  ASSERT_TRUE(engine_->Run({"run", "-d", "--name", name + "-other", "--label", std::string(kClusterLabelKey) + "=" + name, image_}).ok());
  auto clusters = p->ListClusters();
  ASSERT_TRUE(clusters.ok());
  EXPECT_EQ(std::count(clusters->begin(), clusters->end(), name), 0);
  EXPECT_TRUE(p->ListNodes(name)->empty());
  // An empty list of nodes is no error.
  EXPECT_FALSE(p->DeleteNodes({}));
  // Removed through the engine directly, because ListNodes does not report this container and a
  // cluster deletion would pass it by.
  engine_->Run({"rm", "-f", name + "-other"}).IgnoreError();
}

// The VM's paths that nodes mount are bound where the engine's host has them and emptied where it
// lacks them, whatever the machine of the engine program holds: here the program runs where the
// path exists and the engine where it does not. Any other missing source still fails the run.
TEST_F(EngineProvider, AMountOfTheVMsPathsIsEmptiedOnlyWhereTheEnginesHostLacksIt) {
  const std::string vmPath = "/run/containerd/containerd.sock";
  // The "unseen" case needs an engine host without the path, so the test means nothing where the
  // path exists.
  if (fs::exists(vmPath)) GTEST_SKIP() << "this machine's engine has " << vmPath;
  // A private /run holding the path, for the engine program only.
  const std::string withPath = "mount -t tmpfs kubox /run && mkdir -p /run/containerd && : >" + vmPath +
                               " && exec \"$0\" \"$@\"";
  // programSeesIt runs the engine program in the private mount namespace; runs tells whether the
  // container is expected to start.
  struct Case {
    std::string name;
    std::string source;
    bool programSeesIt;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"seen", vmPath, true, true},
      {"unseen", vmPath, false, true},
      {"other", dir_ + "/absent", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = base::Sprintf("m%d-%s", ::getpid(), c.name);
    std::string program = bin_ + "/norvak";
    std::vector<std::string> args{"run", "--detach", "--name", node, "--volume", c.source + ":/mnt/probe:ro", image_};
    if (c.programSeesIt) {
      // The program's path is copied into args before program is overwritten, so the order of
      // these two statements matters. The result is: unshare --mount --propagation private sh -c
      // script bin/norvak run --detach and so on. Private propagation keeps the tmpfs from
      // reaching the machine's own /run.
      args.insert(args.begin(), {"--mount", "--propagation", "private", "sh", "-c", withPath, program});
      program = "unshare";
    }
    base::Command run(program, args);
    auto [out, err] = run.CombinedOutput();
    if (!c.runs) {
      EXPECT_TRUE(err) << out;
      EXPECT_TRUE(base::Contains(out, "statfs " + c.source + ": no such file or directory")) << out;
      EXPECT_FALSE(engine_->Run({"inspect", node}).ok()) << "a refused run left its container";
      continue;
    }
    ASSERT_FALSE(err) << out;
    auto tmpfs = engine_->Run({"inspect", "--format", "{{json .HostConfig.Tmpfs}}", node});
    ASSERT_TRUE(tmpfs.ok()) << tmpfs.error().Message();
    // The mount point is listed among the container's tmpfs mounts, which shows that it was
    // replaced by an empty one and not just dropped.
    EXPECT_TRUE(base::Contains(*tmpfs, "\"/mnt/probe\"")) << *tmpfs;
    engine_->Run({"rm", "-f", node}).IgnoreError();
  }
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
