// Clusters created end to end on podman's service through the engine program's stand-in, with
// nodes of a tiny image whose kubeadm and kubectl are the node programs' stand-in: one node,
// then two control planes behind the load balancer (the HAProxy image the build ships, through
// which kubectl on the host reaches their API servers) and a worker; each exported, its logs
// collected and deleted again. The same stand-in played as finch and nerdctl serves the nerdctl
// provider.
#include "kubeclusters/pkg/cluster/provider.h"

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
#include "kubeclusters/pkg/cluster/internal/providers/nerdctl/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/lines.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/nodeimage.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/providerengine.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace norvak::kubeclusters::pkg::cluster {
namespace {

namespace fs = std::filesystem;
namespace v1alpha4 = apis::config::v1alpha4;
namespace norvakprovider = internal::providers::norvak;

using nodes::nodestest::Lines;

using nodes::nodestest::RunOutput;

class CreateOnEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    image_ = base::Sprintf("localhost/kubox-node-create-%d:v1", ::getpid());
    // The load balancer is the image the build ships: HAProxy behind its own first process.
    const std::string lbArchive = NORVAK_VM_IMAGES_DIR "/kubox-haproxy.tar";
    std::ifstream digest(lbArchive + ".digest");
    std::string pinned;
    digest >> pinned;
    const std::string lbRepo = norvakprovider::kLoadBalancerImage;
    auto e = nodes::nodestest::StartProviderEngine({.image = image_,
                                                    .loadBalancerImage = norvakprovider::kLoadBalancerImage,
                                                    .loadBalancerArchive = lbArchive,
                                                    .loadBalancerPinned = lbRepo.substr(0, lbRepo.rfind(':')) + "@" + pinned,
                                                    .networkOverrideEnv = norvakprovider::kNetworkOverrideEnv,
                                                    .network = base::Sprintf("kubox-c%d", ::getpid()),
                                                    .cliPath = NORVAK_CLI_PATH,
                                                    .kubenodePath = KUBENODE_PATH});
    ASSERT_TRUE(e.ok()) << e.error().Message();
    provider_ = std::move(*e);
    engine_ = provider_->engine.get();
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

  v1alpha4::Cluster config(const std::vector<std::string>& roles) {
    v1alpha4::Cluster c;
    c.TypeMeta = {v1alpha4::ClusterKind, v1alpha4::APIVersion};
    for (const auto& r : roles) {
      v1alpha4::Node n{.Role = r, .Image = image_};
      // The node programs' libraries.
      n.ExtraMounts.push_back({.ContainerPath = BUILD_DIR, .HostPath = BUILD_DIR, .Readonly = true});
      c.Nodes.push_back(n);
    }
    return c;
  }

  std::string inNode(const std::string& node, const std::string& path) {
    auto out = engine_->Run({"exec", node, "cat", path});
    return out.ok() ? *out : "ERROR " + out.error().Message();
  }

  static inline std::unique_ptr<nodes::nodestest::ProviderEngine> provider_;
  static inline engineclient::enginetest::Engine* engine_ = nullptr;
  static inline std::string image_, network_;
  std::string dir_;
};

TEST_F(CreateOnEngine, OneNodeIsCreatedExportedCollectedAndDeleted) {
  Lines logger;
  auto p = NewProvider({ProviderWithNorvak(), ProviderWithLogger(logger)});
  EXPECT_EQ(p->NodeProvider().String(), "norvak");
  const std::string name = base::Sprintf("one%d", ::getpid());
  const std::string kubeconfig = dir_ + "/kube/config";
  base::Error err = p->Create(base::Context::Background(), name, {CreateWithV1Alpha4Config(config({"control-plane"})), CreateWithWaitForReady(std::chrono::seconds(10)),
                                     CreateWithKubeconfigPath(kubeconfig)});
  ASSERT_FALSE(err) << err.Message() << "\n" << logger.All();
  EXPECT_TRUE(logger.Has(" \u2713 Starting control-plane \U0001F579\uFE0F\n"));
  EXPECT_TRUE(logger.Has(" \u2713 Installing CNI \U0001F50C\n"));
  EXPECT_TRUE(logger.Has(" \u2713 Installing StorageClass \U0001F4BE\n"));
  EXPECT_TRUE(logger.Has("Ready after")) << logger.All();
  EXPECT_FALSE(logger.Has("Configuring the external load balancer"));

  const std::string node = name + "-control-plane";
  const std::string conf = inNode(node, "/kubox/kubeadm.conf");
  EXPECT_NE(conf.find("kind: InitConfiguration"), std::string::npos) << conf;
  EXPECT_NE(conf.find("provider-id: \"kubox://norvak/" + name + "/" + node + "\""), std::string::npos) << conf;
  EXPECT_EQ(conf.find("metadata:"), std::string::npos);
  const std::string applied = inNode(node, "/var/lib/kubenode/applied.yaml");
  EXPECT_NE(applied.find("# create\n"), std::string::npos) << applied;
  EXPECT_NE(applied.find("value: 10.244.0.0/16"), std::string::npos) << applied;
  EXPECT_NE(applied.find(node + ":6443"), std::string::npos) << "the pod network learns the endpoint";
  EXPECT_NE(applied.find("provisioner: rancher.io/local-path"), std::string::npos);
  const std::string kubectl = inNode(node, "/var/log/kubox/kubectl.log");
  EXPECT_NE(kubectl.find("taint nodes --all node-role.kubernetes.io/control-plane-\n"), std::string::npos) << kubectl;
  EXPECT_NE(kubectl.find("label nodes --all node.kubernetes.io/exclude-from-external-load-balancers-"), std::string::npos);

  // The user's kubeconfig, read by kubectl: the cluster's context at the host's published port.
  const std::string key = "norvak-" + name;
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfig, "config", "get-contexts", "-o", "name"}), key + "\n");
  auto endpoint = p->NodeProvider().GetAPIServerEndpoint(name);
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfig, "config", "view", "-o", "jsonpath={.clusters[0].cluster.server}"}),
            "https://" + *endpoint);
  auto inCluster = p->KubeConfig(name, true);
  ASSERT_TRUE(inCluster.ok());
  EXPECT_NE(inCluster->find("server: https://" + node + ":6443"), std::string::npos) << *inCluster;
  auto listed = p->List();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(std::count(listed->begin(), listed->end(), name), 1);

  // Logs: a private folder beside node journals that can hold tokens.
  const std::string logs = dir_ + "/logs/deeper";
  err = p->CollectLogs(name, logs);
  EXPECT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((logs + "/kubox-version.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream version(logs + "/kubox-version.txt");
  const std::string line((std::istreambuf_iterator<char>(version)), {});
  EXPECT_TRUE(line.starts_with("kubox v0.24.0-alpha ")) << line;
  EXPECT_TRUE(line.ends_with(" windows/amd64")) << line;
  EXPECT_TRUE(fs::exists(logs + "/" + node + "/kubernetes-version.txt"));

  // A second creation of the same name changes nothing.
  err = p->Create(base::Context::Background(), name, {CreateWithV1Alpha4Config(config({"control-plane"})), CreateWithKubeconfigPath(kubeconfig)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "node(s) already exist for a cluster with the name \"" + name + "\"");
  EXPECT_EQ(p->ListNodes(name)->size(), 1u);

  ASSERT_FALSE(p->Delete(name, kubeconfig));
  EXPECT_TRUE(p->ListNodes(name)->empty());
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfig, "config", "get-contexts", "-o", "name"}), "");
}

TEST_F(CreateOnEngine, TwoControlPlanesAndAWorkerJoinBehindTheLoadBalancer) {
  Lines logger;
  auto p = NewProvider({ProviderWithLogger(logger), ProviderWithNorvak()});
  const std::string name = base::Sprintf("ha%d", ::getpid());
  const std::string kubeconfig = dir_ + "/config";
  base::Error err = p->Create(base::Context::Background(), name, {CreateWithV1Alpha4Config(config({"control-plane", "control-plane", "worker"})),
                                     CreateWithWaitForReady(std::chrono::seconds(10)), CreateWithKubeconfigPath(kubeconfig)});
  ASSERT_FALSE(err) << err.Message() << "\n" << logger.All();
  EXPECT_TRUE(logger.Has(" \u2713 Configuring the external load balancer \u2696\uFE0F\n"));
  EXPECT_TRUE(logger.Has(" \u2713 Joining more control-plane nodes \U0001F3AE\n"));
  EXPECT_TRUE(logger.Has(" \u2713 Joining worker nodes \U0001F69C\n"));

  const std::string haproxy = inNode(name + "-external-load-balancer", "/usr/local/etc/haproxy/haproxy.cfg");
  EXPECT_NE(haproxy.find("server " + name + "-control-plane " + name + "-control-plane:6443 check"), std::string::npos) << haproxy;
  EXPECT_NE(haproxy.find("server " + name + "-control-plane2 " + name + "-control-plane2:6443 check"), std::string::npos);
  // The joining nodes carry the authority's pin; the second control plane its files, which the
  // stand-in's join insists on.
  const std::string workerConf = inNode(name + "-worker", "/kubox/kubeadm.conf");
  EXPECT_NE(workerConf.find("sha256:"), std::string::npos) << workerConf;
  EXPECT_NE(workerConf.find("apiServerEndpoint: " + name + "-external-load-balancer:6443"), std::string::npos) << workerConf;
  EXPECT_EQ(inNode(name + "-control-plane2", "/etc/kubernetes/pki/ca.crt"), inNode(name + "-control-plane", "/etc/kubernetes/pki/ca.crt"));
  EXPECT_NE(inNode(name + "-worker", "/etc/kubernetes/pki/ca.key").find("ERROR"), std::string::npos);
  EXPECT_EQ(inNode(name + "-control-plane", "/var/log/kubox/kubectl.log").find("taint"), std::string::npos);
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfig, "config", "get-contexts", "-o", "name"}), "norvak-" + name + "\n");

  // kubectl on the host reaches an API server through the load balancer's published port once
  // HAProxy has resolved the control planes' names and found them healthy. The worker's
  // kubelet registered through the same endpoint with the bootstrap token and renews its node
  // each second there, so whichever API server answers lists it Ready.
  auto endpoint = p->NodeProvider().GetAPIServerEndpoint(name);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfig, "config", "view", "-o", "jsonpath={.clusters[0].cluster.server}"}),
            "https://" + *endpoint);
  auto listsReady = [](const std::string& table, const std::string& node) {
    for (const auto& line : base::Split(table, "\n")) {
      auto f = base::Fields(line);
      if (f.size() >= 2 && f[0] == node && f[1] == "Ready") return true;
    }
    return false;
  };
  std::string nodes;
  for (int attempt = 0; attempt < 60; ++attempt) {
    nodes = RunOutput("kubectl", {"--kubeconfig", kubeconfig, "get", "nodes", "--request-timeout=2s"});
    if (listsReady(nodes, name + "-worker")) break;
    ::usleep(250 * 1000);
  }
  EXPECT_TRUE(base::Contains(nodes, name + "-control-plane") && listsReady(nodes, name + "-worker")) << nodes << "\n" << haproxy << "\n" << [&] {
    auto log = engine_->Run({"logs", name + "-external-load-balancer"});
    return (log.ok() ? *log : log.error().Message()) + "\n" + inNode(name + "-worker", "/var/log/kubox/kubelet.log");
  }();
  // Each control plane keeps its own table, which its kubectl reads: the renewals reach both.
  for (const std::string& cp : {name + "-control-plane", name + "-control-plane2"}) {
    std::string table;
    for (int attempt = 0; attempt < 40 && !base::Contains(table, name + "-worker <none> "); ++attempt) {
      if (attempt > 0) ::usleep(250 * 1000);
      table = inNode(cp, "/var/lib/kubenode/nodes");
    }
    EXPECT_TRUE(table.starts_with(cp + " control-plane ") && base::Contains(table, name + "-worker <none> ")) << cp << ": " << table;
  }
  // A client without the administrator's certificate gets only the health answer; the
  // bootstrap token registers nodes and nothing else.
  const std::string url = "https://" + *endpoint;
  EXPECT_EQ(RunOutput("curl", {"-sSk", "--max-time", "10", url + "/healthz"}), "ok");
  EXPECT_TRUE(base::Contains(RunOutput("curl", {"-sSk", "--max-time", "10", url + "/api/v1/nodes"}), "\"code\":401"));
  const size_t at = workerConf.find("  token: ");
  ASSERT_NE(at, std::string::npos) << workerConf;
  std::string token(base::TrimSpace(workerConf.substr(at + 9, workerConf.find('\n', at) - at - 9)));
  if (token.size() >= 2 && token.front() == '"') token = token.substr(1, token.size() - 2);
  EXPECT_TRUE(base::Contains(RunOutput("curl", {"-sSk", "--max-time", "10", "-H", "Authorization: Bearer " + token, url + "/api/v1/nodes"}),
                             "\"code\":403"));

  ASSERT_FALSE(p->Delete(name, kubeconfig));
  EXPECT_TRUE(p->ListNodes(name)->empty());
}

TEST_F(CreateOnEngine, AFailedStepLeavesNoContainerUnlessRetained) {
  Lines logger;
  auto p = NewProvider({ProviderWithLogger(logger)});
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    const std::string name = base::Sprintf("bad%d%s", ::getpid(), retain ? "r" : "");
    auto cfg = config({"control-plane"});
    // kubeadm init fails on a file without its init document.
    cfg.KubeadmConfigPatchesJSON6902 = {{.Group = "kubeadm.k8s.io", .Version = "v1beta3", .Kind = "InitConfiguration",
                                         .Patch = "[{\"op\": \"replace\", \"path\": \"/kind\", \"value\": \"Other\"}]"}};
    base::Error err = p->Create(base::Context::Background(), name, {CreateWithV1Alpha4Config(cfg), CreateWithRetain(retain), CreateWithKubeconfigPath(dir_ + "/config")});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("failed to init node with kubeadm"), std::string::npos) << err.Message();
    EXPECT_TRUE(logger.Has(" \u2717 Starting control-plane"));
    EXPECT_EQ(p->ListNodes(name)->size(), retain ? 1u : 0u);
    if (retain) {
      ASSERT_FALSE(p->Delete(name, dir_ + "/config"));
    }
  }
}

// The nerdctl provider through the stand-in played as finch, then as nerdctl: nodes made one
// after another on the provider's own network, without the namespace label, and deleted in four
// steps over both at once.
TEST_F(CreateOnEngine, FinchMakesAClusterThatNerdctlFindsAndDeletes) {
  platform::testing::TempDir bin;
  platform::testing::ScopedEnv env;
  const std::string network = base::Sprintf("kubox-n%d", ::getpid());
  // The stand-in's fixed network "kubox" under a name of this test's: podman's networks are the
  // machine's.
  env.Set("NORVAK_STANDIN_NERDCTL_NETWORK", network);
  struct RemoveNetwork {
    engineclient::enginetest::Engine* engine;
    std::string name;
    ~RemoveNetwork() {
      engine->Run({"network", "rm", "-f", name}).IgnoreError();
    }  // the test's own, whatever the outcome
  } removeNetwork{engine_, network};
  // Another network on this machine already holds the provider's first subnet (another cluster
  // tool's, or a test's beside this one): the provider moves on to the next subnet.
  const std::string blocker = base::Sprintf("kubox-b%d", ::getpid());
  auto blocked = engine_->Run({"network", "create", "--ipv6", "--subnet",
                               internal::providers::norvak::GenerateULASubnetFromName("kubox", 0), blocker});
  ASSERT_TRUE(blocked.ok() || base::Contains(blocked.error().Message(), "already used")) << blocked.error().Message();
  RemoveNetwork removeBlocker{engine_, blocker};
  env.Set("PATH", bin.path() + ":" + platform::Getenv("PATH"));
  fs::create_symlink(NORVAK_CLI_PATH, bin.Join("finch"));
  ASSERT_TRUE(internal::providers::nerdctl::IsAvailable());

  Lines logger;
  auto p = NewProvider({ProviderWithLogger(logger), ProviderWithNerdctl("")});
  ASSERT_EQ(internal::providers::nerdctl::Binary(p->NodeProvider()), "finch");
  const std::string name = base::Sprintf("fin%d", ::getpid());
  const std::string kubeconfig = dir_ + "/config";
  base::Error err = p->Create(base::Context::Background(), name, {CreateWithV1Alpha4Config(config({"control-plane", "worker"})),
                                     CreateWithWaitForReady(std::chrono::seconds(10)), CreateWithKubeconfigPath(kubeconfig)});
  ASSERT_FALSE(err) << err.Message() << "\n" << logger.All();
  EXPECT_TRUE(logger.Has(" \u2713 Joining worker nodes \U0001F69C\n")) << logger.All();
  for (const auto& node : {name + "-control-plane", name + "-worker"}) {
    auto seen = engine_->Run({"inspect", "--format", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}}{{end}} {{index .Config.Labels \"io.kubernetes.pod.namespace\"}}", node});
    ASSERT_TRUE(seen.ok()) << seen.error().Message();
    EXPECT_EQ(base::TrimSpace(*seen), network) << node << ": its own network and no namespace label";
  }
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfig, "config", "get-contexts", "-o", "name"}), "norvak-" + name + "\n");

  fs::create_symlink(NORVAK_CLI_PATH, bin.Join("nerdctl"));
  auto q = NewProvider({ProviderWithLogger(logger), ProviderWithNerdctl("")});
  ASSERT_EQ(internal::providers::nerdctl::Binary(q->NodeProvider()), "nerdctl");
  auto listed = q->List();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(std::count(listed->begin(), listed->end(), name), 1);
  EXPECT_EQ(q->ListNodes(name)->size(), 2u);
  ASSERT_FALSE(q->Delete(name, kubeconfig));
  EXPECT_TRUE(q->ListNodes(name)->empty());
  EXPECT_EQ(RunOutput("kubectl", {"--kubeconfig", kubeconfig, "config", "get-contexts", "-o", "name"}), "");
  // The network outlives the cluster, as nerdctl's provider leaves it.
  EXPECT_TRUE(engine_->Run({"network", "inspect", network}).ok());
}

// A node provider with no nodes that keeps the folder it was asked to fill.
class NoNodes : public internal::providers::Provider {
 public:
  explicit NoNodes(std::string& collected) : collected_(collected) {}
  base::Error CollectLogs(const std::string& dir, const nodes::Nodes&) override {
    collected_ = dir;
    return {};
  }
  base::Error DeleteNodes(const nodes::Nodes&) override { return {}; }
  base::Result<std::string> GetAPIServerEndpoint(const std::string&) override { return base::Error::New("no cluster"); }
  base::Result<std::string> GetAPIServerInternalEndpoint(const std::string&) override { return base::Error::New("no cluster"); }
  base::Result<internal::providers::ProviderInfo> Info() override { return internal::providers::ProviderInfo{}; }
  base::Result<std::vector<std::string>> ListClusters() override { return std::vector<std::string>{}; }
  base::Result<nodes::Nodes> ListNodes(const std::string&) override { return nodes::Nodes{}; }
  base::Error Provision(const base::Context&, pkg::internal::cli::Status&, const pkg::internal::apis::config::Cluster&) override { return {}; }
  std::string String() const override { return "none"; }

 private:
  std::string& collected_;
};

// The logs folder and the version file beside node journals, which can hold tokens, are the
// user's alone even when the umask would let everyone in.
TEST(CollectLogs, TheFolderAndTheVersionFileArePrivateWhateverTheUmask) {
  platform::testing::TempDir dir;
  std::string collected;
  auto p = NewProvider({ProviderWithNodeProvider([&](log::Logger&) { return std::make_unique<NoNodes>(collected); })});
  const std::string logs = dir.Join("logs/deeper");
  const mode_t umask = ::umask(0);
  base::Error err = p->CollectLogs("c", logs);
  ::umask(umask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(collected, logs);
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {dir.Join("logs"), 0700}, {logs, 0700}, {logs + "/kubox-version.txt", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  // A file where the folder would be fails the step, and nothing is collected.
  std::ofstream(dir.Join("file")) << "x";
  collected.clear();
  err = p->CollectLogs("c", dir.Join("file/logs"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to create logs directory")) << err.Message();
  EXPECT_EQ(collected, "");
}

// Detection asks the engine program, then nerdctl (or finch), then podman, and takes the first
// that answers as itself; with none, the engine provider all the same.
TEST(DetectNodeProvider, TheFirstProgramThatAnswersAsItselfIsTheProvider) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> programs;  // name, its "-v" line
    std::string want;
  } cases[] = {
      {"all three", {{"norvak", "Norvak version 28.0.0"}, {"nerdctl", "nerdctl version 1.7.6"}, {"podman", "podman version 4.3.1"}}, "norvak"},
      {"nerdctl and podman", {{"nerdctl", "nerdctl version 1.7.6"}, {"podman", "podman version 4.3.1"}}, "nerdctl"},
      {"finch and podman", {{"finch", "finch version v1.2.0"}, {"podman", "podman version 4.3.1"}}, "nerdctl"},
      {"an engine program that is another one, and podman", {{"norvak", "other 1.0"}, {"podman", "podman version 4.3.1"}}, "podman"},
      {"none", {}, "norvak"},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    platform::testing::ScopedEnv env;
    env.Set("PATH", dir.path());
    for (const auto& [program, line] : c.programs) {
      std::ofstream(dir.Join(program)) << "#!/bin/sh\necho '" << line << "'\n";
      fs::permissions(dir.Join(program), fs::perms::owner_all);
    }
    Lines logger;
    auto p = NewProvider({ProviderWithLogger(logger)});
    EXPECT_EQ(p->NodeProvider().String(), c.want) << c.name;
    EXPECT_EQ(DetectNodeProvider().ok(), !c.programs.empty()) << c.name;
  }
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster
