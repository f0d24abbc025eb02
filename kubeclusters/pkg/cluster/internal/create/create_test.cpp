// The creation flow on nodes that play their programs from a small file table: the steps in
// order, what each asks of the nodes by Kubernetes version and configuration, a failure at each
// step (deleted unless retained), and the kubeconfig export with its retries.
#include "kubeclusters/pkg/cluster/internal/create/create.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/process.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/common/common.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/lines.h"
#include "kubeclusters/pkg/exec/exec.h"

namespace norvak::kubeclusters::pkg::cluster::internal::create {
namespace {

namespace fs = std::filesystem;
namespace config = pkg::internal::apis::config;

// Makes a throwaway P-256 authority with openssl, once per process; later calls return the same
// text. It has to be a real certificate because the creation derives the sha256 pin for joining
// nodes from it. The process id in the directory name keeps parallel test runs apart. If openssl
// fails, the text is empty and the tests that join nodes are the ones to notice.
std::string caPEM() {
  static const std::string pem = [] {
    const std::string dir = ::testing::TempDir() + "/kubeclusters-create-ca-" + std::to_string(::getpid());
    fs::create_directories(dir);
    base::Command gen("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                                  "/CN=kubernetes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "1"});
    gen.Stderr = base::Stdio::Null();
    gen.Run().IgnoreError();
    std::string text;
    {
      // The inner scope closes the file before its directory is removed.
      std::ifstream in(dir + "/ca.crt");
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove_all(dir);
    return text;
  }();
  return pem;
}

// Declared ahead because nodes refer to their world while the world owns the nodes.
struct World;

// A node whose programs are played from its file table; every command line is recorded.
class ScriptedNode : public nodes::Node, public std::enable_shared_from_this<ScriptedNode> {
 public:
  // Keeps a reference to the world, which must therefore outlive the node and any command made
  // from it.
  ScriptedNode(World& w, std::string name, std::string role) : world_(w), name_(std::move(name)), role_(std::move(role)) {}
  exec::CmdPtr Command(std::string program, std::vector<std::string> args) override;
  // Ignores the context, so cancelling it does not interrupt a scripted command.
  exec::CmdPtr CommandContext(const base::Context&, std::string program, std::vector<std::string> args) override {
    return Command(std::move(program), std::move(args));
  }
  // The same pair for every node; tests tell nodes apart by name, not by address.
  base::Result<nodes::Addresses> IP() override { return nodes::Addresses{"10.89.0.2", "fc00:f853::2"}; }
  base::Result<std::string> Role() override { return role_; }
  base::Error SerialLogs(exec::Writer&) override { return {}; }
  // The name is also the identity: the provider lists nodes by its prefix and deletes them by its
  // full text.
  std::string String() const override { return name_; }

  // The program's output, or an error.
  base::Result<std::string> Play(const std::string& program, const std::vector<std::string>& args, const std::string& in);
  // A missing file reads as an empty string, which lets tests assert absence with empty(). Takes
  // mu_, so it must not be called from inside Play, which already holds it.
  std::string File(const std::string& path) {
    std::lock_guard l(mu_);
    return files_.count(path) ? files_[path] : "";
  }

  // Contents by path. The key "applied" is no path: it gathers the input of kubectl commands, so a
  // test can see which manifests reached this node.
  std::map<std::string, std::string> files_;
  // Guards files_.
  std::mutex mu_;

 private:
  World& world_;
  std::string name_, role_;
};

// The state one test shares among its nodes, commands and provider: a record of what happened, and
// settings that steer the answers. Tests change the settings before they start the creation.
struct World {
  // Guards the command record, the node list and the deletion count.
  std::mutex mu;
  std::vector<std::string> commands;  // "node: program args..."
  std::string failOn;                  // a command line part that fails
  std::string version = "v1.30.2";
  std::string cniManifest = "kind: DaemonSet\napiVersion: apps/v1\n";
  bool storageManifest = true;
  // Printed as the answer to "kubectl get nodes", inner quotes included. With "'True False'" the
  // wait for readiness runs into its time-out.
  std::string ready = "'True'";
  std::vector<std::shared_ptr<ScriptedNode>> nodes;
  bool provisionFails = false;
  // Counts calls to DeleteNodes, not nodes: removing a cluster of three in one call adds 1.
  int deletions = 0;

  // Returns the matching records in the order they ran. The match covers the node prefix as well,
  // so "k-external-load-balancer: kill" picks one node's commands, while "kubeadm join" picks
  // those of all nodes.
  std::vector<std::string> Commands(const std::string& part) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : commands) {
      if (c.find(part) != std::string::npos) out.push_back(c);
    }
    return out;
  }
};

// One command line bound to its node. Nothing happens until Run; the setters just keep pointers,
// so the streams belong to the caller and must live until Run returns.
class ScriptedCmd : public exec::Cmd {
 public:
  ScriptedCmd(std::shared_ptr<ScriptedNode> n, std::string program, std::vector<std::string> args)
      : node_(std::move(n)), program_(std::move(program)), args_(std::move(args)) {}
  // Reads standard input to its end first, then plays the command with the whole text. A read
  // error therefore returns before the command is recorded. A failed play sends its message to
  // stderr and also returns it in a RunError, the shape a real failed command has for its callers;
  // stdout is written only on success.
  base::Error Run() override {
    std::string input;
    if (stdin_) {
      char buf[4096];
      for (;;) {
        auto n = stdin_->Read(buf, sizeof buf);
        if (!n.ok()) return n.error();
        // A read of zero bytes is the end of the input.
        if (*n == 0) break;
        input.append(buf, *n);
      }
    }
    auto out = node_->Play(program_, args_, input);
    if (!out.ok()) {
      if (stderr_) stderr_->Write(out.error().Message()).IgnoreError();
      return base::Error(std::make_shared<exec::RunError>(std::vector<std::string>{program_}, out.error().Message(), out.error()));
    }
    if (stdout_) return stdout_->Write(*out);
    return {};
  }
  // The environment is dropped, so neither the record nor an answer can depend on it.
  exec::Cmd& SetEnv(std::vector<std::string>) override { return *this; }
  exec::Cmd& SetStdin(exec::Reader* r) override {
    stdin_ = r;
    return *this;
  }
  exec::Cmd& SetStdout(exec::Writer* w) override {
    stdout_ = w;
    return *this;
  }
  exec::Cmd& SetStderr(exec::Writer* w) override {
    stderr_ = w;
    return *this;
  }

 private:
  // Shared ownership keeps the node alive for the command even after the provider has dropped it
  // from the world.
  std::shared_ptr<ScriptedNode> node_;
  std::string program_;
  std::vector<std::string> args_;
  // Null streams are allowed: no stdin means empty input, and output without a writer is
  // discarded.
  exec::Reader* stdin_ = nullptr;
  exec::Writer* stdout_ = nullptr;
  exec::Writer* stderr_ = nullptr;
};

// shared_from_this needs a node already owned by a shared_ptr, so nodes must be made with
// make_shared and not on the stack.
exec::CmdPtr ScriptedNode::Command(std::string program, std::vector<std::string> args) {
  return std::make_unique<ScriptedCmd>(shared_from_this(), std::move(program), std::move(args));
}

// Records the line, applies the failure the test asked for, then answers from the file table. A
// command with no answer is an error, so a new command in the creation code fails these tests
// until it is given one here.
base::Result<std::string> ScriptedNode::Play(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& in) {
  const std::string line = program + " " + base::Join(args, " ");
  {
    // Released before the node's own lock is taken; the two are never held together, so they can't
    // deadlock.
    std::lock_guard l(world_.mu);
    world_.commands.push_back(name_ + ": " + line);
    // Recorded first, so a failing command still shows up in Commands. The match leaves out the
    // node's name, so failOn applies to all nodes and the first one to run the command ends the
    // creation.
    if (!world_.failOn.empty() && line.find(world_.failOn) != std::string::npos) return base::Error::New("failing as asked");
  }
  std::lock_guard l(mu_);
  if (program == "mkdir" || program == "kill" || program == "bash") return std::string();
  if (program == "cp") {
    // Copies arrive as "cp /dev/stdin <path>": the second argument is the destination and the
    // content is the command's input.
    files_[args.at(1)] = in;
    return std::string();
  }
  if (program == "cat") {
    const std::string& path = args.at(0);
    if (path == "/kubox/version") return world_.version + "\n";
    // The stock file is served until a node writes its own; after that the patched text is read
    // back from the table.
    if (path == "/etc/containerd/config.toml" && !files_.count(path)) return std::string("version = 2\n");
    if (path == "/kubox/manifests/default-cni.yaml") return world_.cniManifest;
    // With storageManifest off, this path falls through to the table and fails as a missing file,
    // which is how a node image without the manifest looks.
    if (path == "/kubox/manifests/default-storage.yaml" && world_.storageManifest) {
      return std::string("kind: StorageClass\napiVersion: storage.k8s.io/v1\nmetadata:\n  name: local\n");
    }
    if (!files_.count(path)) return base::Error::New("cat: " + path + ": No such file or directory");
    return files_[path];
  }
  if (program == "kubeadm" && args.at(0) == "init") {
    // Enforces the step order: init fails unless the configuration step has already written the
    // file to this node.
    if (!files_.count("/kubox/kubeadm.conf")) return base::Error::New("no configuration");
    files_["/etc/kubernetes/admin.conf"] =
        "apiVersion: v1\nkind: Config\nclusters:\n- name: kubernetes\n  cluster:\n    server: https://x:6443\nusers:\n"
        "- name: kubernetes-admin\n  user:\n    token: t\ncontexts:\n- name: a\n  context:\n    cluster: kubernetes\n"
        "    user: kubernetes-admin\ncurrent-context: a\n";
    // Each file's content names its own path, so a copy that lands under the wrong name on another
    // control plane can be told from a right one.
    for (const char* f : {"/etc/kubernetes/pki/ca.key", "/etc/kubernetes/pki/front-proxy-ca.crt", "/etc/kubernetes/pki/front-proxy-ca.key",
                          "/etc/kubernetes/pki/sa.pub", "/etc/kubernetes/pki/sa.key", "/etc/kubernetes/pki/etcd/ca.crt",
                          "/etc/kubernetes/pki/etcd/ca.key"}) {
      files_[f] = std::string("content of ") + f;
    }
    // The one file that needs real content, because the pin is computed from it.
    files_["/etc/kubernetes/pki/ca.crt"] = caPEM();
    return std::string("initialized\n");
  }
  if (program == "kubeadm" && args.at(0) == "join") {
    // A joining node's file must already carry the authority's hash. A join whose file was not
    // rewritten after init fails here.
    if (files_["/kubox/kubeadm.conf"].find("sha256:") == std::string::npos) return base::Error::New("no pin");
    return std::string("joined\n");
  }
  if (program == "kubectl") {
    // Everything else given to kubectl (taint, label, create, apply) succeeds, and its input is
    // appended, so several manifests add up in one text.
    if (line.find(" get nodes ") != std::string::npos) return world_.ready + "\n";
    files_["applied"] += in;
    return std::string();
  }
  return base::Error::New("not played: " + line);
}

// A provider whose nodes are plain entries in the world's list. Provision adds them, ListNodes
// filters them and DeleteNodes removes them, so the existence check and the clean-up see the same
// state as the test.
class ScriptedProvider : public providers::Provider {
 public:
  explicit ScriptedProvider(World& w) : world_(w) {}
  base::Error CollectLogs(const std::string&, const nodes::Nodes&) override { return {}; }
  base::Error DeleteNodes(const nodes::Nodes& ns) override {
    std::lock_guard l(world_.mu);
    ++world_.deletions;
    // Matches by name, so the handles passed in need not be the same objects as those in the list.
    std::erase_if(world_.nodes, [&](const auto& n) {
      return std::any_of(ns.begin(), ns.end(), [&](const auto& d) { return d->String() == n->String(); });
    });
    return {};
  }
  // The host side address. The exported kubeconfig must name it in place of the server that the
  // node's admin.conf gives.
  base::Result<std::string> GetAPIServerEndpoint(const std::string&) override { return std::string("127.0.0.1:45678"); }
  base::Result<std::string> GetAPIServerInternalEndpoint(const std::string& c) override { return c + "-control-plane:6443"; }
  // A default-made value, which has to pass the provider check for the creations here to get to
  // provisioning.
  base::Result<providers::ProviderInfo> Info() override { return providers::ProviderInfo{}; }
  base::Result<std::vector<std::string>> ListClusters() override { return std::vector<std::string>{}; }
  base::Result<nodes::Nodes> ListNodes(const std::string& cluster) override {
    std::lock_guard l(world_.mu);
    nodes::Nodes out;
    for (const auto& n : world_.nodes) {
      // The dash keeps cluster "k" from matching "kx-worker", but "k" would still match a node of
      // a cluster called "k-b". Each world here holds a single cluster, so that does not arise.
      if (n->String().starts_with(cluster + "-")) out.push_back(n);
    }
    return out;
  }
  // Adds the nodes before it reports a failure, so that a failed provisioning leaves something for
  // the clean-up to delete.
  base::Error Provision(const base::Context&, pkg::internal::cli::Status& status, const config::Cluster& cfg) override {
    status.Start("Preparing nodes");
    auto namer = providers::common::MakeNodeNamer(cfg.Name);
    std::lock_guard l(world_.mu);
    // The namer numbers repeated roles: two control planes in cluster "k" become k-control-plane
    // and k-control-plane2.
    for (const auto& n : cfg.Nodes) world_.nodes.push_back(std::make_shared<ScriptedNode>(world_, namer(n.Role), n.Role));
    // The balancer is not in the configuration's node list; it is added for a cluster with several
    // control planes and comes last.
    if (config::ClusterHasImplicitLoadBalancer(cfg)) {
      world_.nodes.push_back(std::make_shared<ScriptedNode>(world_, cfg.Name + "-external-load-balancer", "external-load-balancer"));
    }
    // Ending with false logs the failed status line that the failure test looks for.
    status.End(!world_.provisionFails);
    if (world_.provisionFails) return base::Error::New("provisioning failed");
    return {};
  }
  std::string String() const override { return "norvak"; }

 private:
  World& world_;
};

using nodes::nodestest::Lines;

// Sets just name, roles and image. The rest stays at its default and is completed when the
// creation fixes up its options.
config::Cluster cluster(const std::string& name, const std::vector<std::string>& roles) {
  config::Cluster c;
  c.Name = name;
  for (const auto& r : roles) c.Nodes.push_back({.Role = r, .Image = "kubox/node:v1.30.2"});
  return c;
}

// One creation with all it needs. The world is declared before the provider, which keeps a
// reference to it, so it is built first and destroyed last.
struct Creation {
  World world;
  Lines logger;
  ScriptedProvider provider{world};
  ClusterOptions opts;
  std::string kubeconfig;
  explicit Creation(config::Cluster c) {
    // Process id and object address give each live creation its own directory. An address can come
    // round again, so leftovers are removed here as well as in the destructor.
    kubeconfig = ::testing::TempDir() + "/kubeclusters-create-" + std::to_string(::getpid()) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)) + "/config";
    fs::remove_all(fs::path(kubeconfig).parent_path());
    opts.Config = std::move(c);
    opts.KubeconfigPath = kubeconfig;
    // Long enough for a ready node to be seen, short enough that the test of a node that is never
    // ready costs about a second.
    opts.WaitForReady = std::chrono::seconds(1);
  }
  ~Creation() { fs::remove_all(fs::path(kubeconfig).parent_path()); }
  base::Error Create() { return Cluster(base::Context::Background(), logger, provider, opts); }
  // Null when no such node exists, which includes nodes already deleted. Reads the list without
  // the lock, so call it while no creation is running.
  std::shared_ptr<ScriptedNode> Node(const std::string& name) {
    for (auto& n : world.nodes) {
      if (n->String() == name) return n;
    }
    return nullptr;
  }
};

// The full path with two control planes and a worker, which brings in the load balancer, both
// kinds of join and the copying of shared files. It checks the log's order first, then what each
// node holds, then the user's kubeconfig.
TEST(CreateCluster, ThreeNodesRunEveryStepInOrderAndExport) {
  config::Cluster c = cluster("k", {"control-plane", "control-plane", "worker"});
  c.Nodes[2].Labels = {{"tier", "db"}};
  Creation r(c);
  r.opts.DisplayUsage = true;
  ASSERT_FALSE(r.Create()) << r.logger.All();
  const std::string order[] = {"Creating cluster \"k\"", "Configuring the external load balancer", "Writing configuration",
                               "Starting control-plane", "Installing CNI", "Installing StorageClass",
                               "Joining more control-plane nodes", "Joining worker nodes", "Waiting \u2264 1s for control-plane",
                               "Ready after", "Set kubectl context to \"norvak-k\""};
  const std::string all = r.logger.All();
  size_t at = 0;
  for (const auto& o : order) {
    // Searching from the previous match is what proves the order; a plain search would show only
    // that each line was logged.
    const size_t next = all.find(o, at);
    ASSERT_NE(next, std::string::npos) << o << " after " << at << " in " << all;
    at = next;
  }
  // Expects the path as it stands, so this relies on a temporary directory whose name needs no
  // shell quoting.
  EXPECT_NE(all.find("kubectl cluster-info --context norvak-k --kubeconfig " + r.kubeconfig), std::string::npos);
  // The load balancer's configuration names both control planes and is reloaded.
  auto lb = r.Node("k-external-load-balancer");
  EXPECT_NE(lb->File("/usr/local/etc/haproxy/haproxy.cfg").find("server k-control-plane2 k-control-plane2:6443"), std::string::npos);
  EXPECT_EQ(r.world.Commands("k-external-load-balancer: kill -s HUP 1").size(), 1u);
  EXPECT_TRUE(lb->File("/kubox/kubeadm.conf").empty()) << "the load balancer gets no kubeadm file";
  // Every Kubernetes node got its file with the one token; the joining ones the authority's pin.
  const std::string cp = r.Node("k-control-plane")->File("/kubox/kubeadm.conf");
  const std::string cp2 = r.Node("k-control-plane2")->File("/kubox/kubeadm.conf");
  const std::string worker = r.Node("k-worker")->File("/kubox/kubeadm.conf");
  // Finds a document by its kind within a node's file. When there is none it returns a null node,
  // and reading a string from that throws, which fails the test.
  auto doc = [](const std::string& f, const std::string& kind) {
    for (const auto& d : YAML::LoadAll(f)) {
      if (d["kind"].as<std::string>() == kind) return d;
    }
    return YAML::Node();
  };
  auto token = [&](const std::string& f) { return doc(f, "JoinConfiguration")["discovery"]["bootstrapToken"]["token"].as<std::string>(); };
  EXPECT_EQ(token(cp), token(worker));
  EXPECT_EQ(token(cp), token(cp2));
  EXPECT_EQ(cp.find("metadata:"), std::string::npos);
  EXPECT_EQ(cp2.find("metadata:"), std::string::npos);
  // The first node's file has a JoinConfiguration too, but it is written before init creates the
  // authority, so there is no hash to put in it.
  EXPECT_EQ(cp.find("sha256:"), std::string::npos) << "the first node is not joined";
  EXPECT_TRUE(doc(cp2, "JoinConfiguration")["discovery"]["bootstrapToken"]["caCertHashes"][0].as<std::string>().starts_with("sha256:"));
  EXPECT_EQ(doc(worker, "InitConfiguration")["nodeRegistration"]["kubeletExtraArgs"]["node-labels"].as<std::string>(), "tier=db");
  EXPECT_TRUE(doc(cp2, "JoinConfiguration")["controlPlane"]);
  EXPECT_FALSE(doc(worker, "JoinConfiguration")["controlPlane"]);
  // The second control plane has the nine shared files before it joins, and joins before the worker.
  for (const char* f : {"/etc/kubernetes/admin.conf", "/etc/kubernetes/pki/ca.crt", "/etc/kubernetes/pki/etcd/ca.key"}) {
    EXPECT_EQ(r.Node("k-control-plane2")->File(f), r.Node("k-control-plane")->File(f)) << f;
  }
  // A worker does not receive the authority's private key; that goes to control planes alone.
  EXPECT_TRUE(r.Node("k-worker")->File("/etc/kubernetes/pki/ca.key").empty());
  auto joins = r.world.Commands("kubeadm join");
  // Two joins with the second control plane first leave the worker as the other one.
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_TRUE(joins[0].starts_with("k-control-plane2: "));
  EXPECT_EQ(r.world.Commands("taint").size(), 0u) << "a cluster of several nodes keeps its taints";
  // The pod network and the storage class went to the bootstrap node.
  EXPECT_NE(r.Node("k-control-plane")->File("applied").find("kind: StorageClass"), std::string::npos);
  // The user's kubeconfig has the cluster at the host's address.
  std::ifstream in(r.kubeconfig);
  const std::string kc((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(kc.find("server: https://127.0.0.1:45678"), std::string::npos) << kc;
  EXPECT_NE(kc.find("norvak-k"), std::string::npos);
  EXPECT_EQ(r.world.deletions, 0);
}

// Taint names and init phases depend on the Kubernetes version. The cases sit on either side of
// the changes: v1.22.9 still skips preflight by flag and v1.23.0 does not; v1.23.0 clears just the
// master taint, v1.24.3 both, and v1.30.2 just the control-plane one.
TEST(CreateCluster, OneNodeByKubernetesVersion) {
  struct Case {
    std::string version;
    std::vector<std::string> taints;
    bool skipPhases;
  };
  const Case cases[] = {
      {"v1.30.2", {"node-role.kubernetes.io/control-plane-"}, false},
      {"v1.24.3", {"node-role.kubernetes.io/control-plane-", "node-role.kubernetes.io/master-"}, false},
      {"v1.23.0", {"node-role.kubernetes.io/master-"}, false},
      {"v1.22.9", {"node-role.kubernetes.io/master-"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Creation r(cluster("one", {"control-plane"}));
    r.world.version = c.version;
    ASSERT_FALSE(r.Create()) << r.logger.All();
    auto taint = r.world.Commands("kubectl --kubeconfig=/etc/kubernetes/admin.conf taint nodes --all");
    ASSERT_EQ(taint.size(), 1u);
    // Matching the end of the line fixes the list exactly. For v1.24.3 it must end in the
    // control-plane key and then the master key, with nothing after them. The trailing dash is how
    // kubectl is told to remove a taint or label.
    EXPECT_TRUE(taint[0].ends_with("--all " + base::Join(c.taints, " "))) << taint[0];
    EXPECT_EQ(r.world.Commands("label nodes --all node.kubernetes.io/exclude-from-external-load-balancers-").size(), 1u);
    auto init = r.world.Commands("kubeadm init --config=/kubox/kubeadm.conf --skip-token-print --v=6");
    ASSERT_EQ(init.size(), 1u);
    // The flag must be present exactly when the case says so, which makes this a check in both
    // directions.
    EXPECT_EQ(init[0].find("--skip-phases=preflight") != std::string::npos, c.skipPhases);
    EXPECT_EQ(r.world.Commands("kubeadm join").size(), 0u);
    EXPECT_FALSE(r.logger.Has("Configuring the external load balancer"));
  }
}

// Each block runs its own creation with one part of the configuration changed, and looks at which
// steps ran or what they applied.
TEST(CreateCluster, ConfigurationChoosesTheSteps) {
  {
    config::Cluster c = cluster("cni", {"control-plane"});
    c.Networking.DisableDefaultCNI = true;
    Creation r(c);
    // A wait of zero turns the readiness step silent, so no "Waiting" line may appear.
    r.opts.WaitForReady = {};
    ASSERT_FALSE(r.Create());
    EXPECT_FALSE(r.logger.Has("Installing CNI"));
    EXPECT_FALSE(r.logger.Has("Waiting"));
    EXPECT_TRUE(r.logger.Has("Installing StorageClass"));
  }
  {
    Creation r(cluster("stop", {"control-plane", "worker"}));
    r.opts.StopBeforeSettingUpKubernetes = true;
    // Both are switched on to show that stopping early wins: nothing is exported, so no usage text
    // may point at a context.
    r.opts.DisplayUsage = r.opts.DisplaySalutation = true;
    ASSERT_FALSE(r.Create());
    EXPECT_TRUE(r.logger.Has("Writing configuration"));
    EXPECT_FALSE(r.logger.Has("Starting control-plane"));
    EXPECT_FALSE(r.logger.Has("Set kubectl context"));
    EXPECT_FALSE(fs::exists(r.kubeconfig));
  }
  {
    // The CNI manifest is templated, then patched with the endpoint; without the storage
    // manifest the built-in class is applied.
    Creation r(cluster("tpl", {"control-plane"}));
    r.world.cniManifest =
        "# would you kindly template this file\n# would you kindly patch this file\napiVersion: apps/v1\nkind: DaemonSet\n"
        "metadata:\n  name: podnet\nspec:\n  template:\n    spec:\n      containers:\n      - name: cni\n        env:\n"
        "        - name: POD_SUBNET\n          value: {{ .PodSubnet }}\n";
    r.world.storageManifest = false;
    ASSERT_FALSE(r.Create()) << r.logger.All();
    const std::string applied = r.Node("tpl-control-plane")->File("applied");
    EXPECT_NE(applied.find("value: 10.244.0.0/16"), std::string::npos) << applied;
    EXPECT_NE(applied.find("CONTROL_PLANE_ENDPOINT"), std::string::npos) << applied;
    EXPECT_NE(applied.find("tpl-control-plane:6443"), std::string::npos);
    EXPECT_NE(applied.find("provisioner: kubernetes.io/host-path"), std::string::npos);
    EXPECT_TRUE(r.logger.Has("W Could not read storage manifest"));
  }
  {
    // A control plane that never gets Ready is a warning, not a failure.
    Creation r(cluster("slow", {"control-plane"}));
    // Never a plain True, so the readiness step uses up its whole second before it gives the
    // warning.
    r.world.ready = "'True False'";
    ASSERT_FALSE(r.Create());
    EXPECT_TRUE(r.logger.Has("WARNING: Timed out waiting for Ready"));
    EXPECT_EQ(r.world.deletions, 0);
  }
  {
    // containerd patches reach every Kubernetes node, which restarts containerd if it runs.
    config::Cluster c = cluster("ctr", {"control-plane", "worker"});
    // Each patch is merged over the node's existing file, so the version line and the new key must
    // both be in the result.
    c.ContainerdConfigPatches = {"[plugins.x]\n  y = 1\n"};
    Creation r(c);
    r.opts.StopBeforeSettingUpKubernetes = true;
    ASSERT_FALSE(r.Create()) << r.logger.All();
    // One control plane and one worker make two restarts. The command is a single shell line, so
    // the node itself decides whether containerd is running.
    EXPECT_EQ(r.world.Commands("bash -c ! pgrep --exact containerd || systemctl restart containerd").size(), 2u);
    const std::string patched = r.Node("ctr-worker")->File("/etc/containerd/config.toml");
    EXPECT_NE(patched.find("version = 2"), std::string::npos) << patched;
    EXPECT_NE(patched.find("y = 1"), std::string::npos) << patched;
  }
  {
    Creation r(cluster("plain", {"control-plane", "worker"}));
    r.opts.StopBeforeSettingUpKubernetes = true;
    ASSERT_FALSE(r.Create());
    // The word would match reading the file as well as restarting the service, so this shows that
    // neither took place.
    EXPECT_EQ(r.world.Commands("containerd").size(), 0u) << "without patches containerd is left alone";
  }
}

TEST(CreateCluster, NamesAreCheckedBeforeAnythingIsMade) {
  Creation r(cluster("taken", {"control-plane"}));
  World& w = r.world;
  // A node put there beforehand stands for another cluster with the same name.
  w.nodes.push_back(std::make_shared<ScriptedNode>(w, "taken-control-plane", "control-plane"));
  base::Error err = r.Create();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "node(s) already exist for a cluster with the name \"taken\"");
  // The check must fail before the clean-up comes into play, or the creation would delete the
  // nodes of the cluster that was there first.
  EXPECT_EQ(w.deletions, 0);
  EXPECT_EQ(w.nodes.size(), 1u);

  // The two lengths either side of the limit: 50 gives no warning, 51 gives one, and both clusters
  // are created.
  for (size_t len : {50, 51}) {
    Creation n(cluster(std::string(len, 'a'), {"control-plane"}));
    n.opts.StopBeforeSettingUpKubernetes = true;
    ASSERT_FALSE(n.Create());
    EXPECT_EQ(n.logger.Has("is probably too long"), len == 51);
  }
}

// A failure at each step ends the creation with that step's error; the nodes go unless retained.
TEST(CreateCluster, AFailingStepDeletesTheClusterUnlessRetained) {
  // failOn is part of a command line, error is part of the message returned, and an empty
  // failedStatus means that no status line is checked.
  struct Case {
    std::string failOn;
    std::string error;
    std::string failedStatus;
  };
  // "<provision>" is no command but a marker that makes the provider fail. The other entries
  // follow the steps: the network goes in through "kubectl create" and the storage class through
  // "apply -f -", so the two can be failed separately. Failing to read sa.key surfaces in the init
  // step, where the shared files are copied to the second control plane.
  const Case cases[] = {
      {"<provision>", "provisioning failed", "Preparing nodes"},
      {"kill -s HUP 1", "failed to reload loadbalancer", "Configuring the external load balancer"},
      {"cat /kubox/version", "failed to generate kubeadm config content: failed to get kubernetes version from node",
       "Writing configuration"},
      {"cp /dev/stdin /kubox/kubeadm.conf", "failed to copy kubeadm config to node", "Writing configuration"},
      {"kubeadm init", "failed to init node with kubeadm", "Starting control-plane"},
      {"cat /etc/kubernetes/pki/sa.key", "failed to copy admin kubeconfig", "Starting control-plane"},
      {"kubectl create", "failed to apply overlay network", "Installing CNI"},
      {"apply -f -", "failed to add default storage class", "Installing StorageClass"},
      {"kubeadm join", "failed to join node with kubeadm", "Joining more control-plane nodes"},
      {"cat /kubox/kubeadm.conf", "failed to read kubeadm config from node", ""},
  };
  for (const auto& c : cases) {
    for (bool retain : {false, true}) {
      SCOPED_TRACE(c.failOn + (retain ? " retained" : ""));
      Creation r(cluster("f", {"control-plane", "control-plane", "worker"}));
      r.world.provisionFails = c.failOn == "<provision>";
      // Left empty for the provisioning case, because an empty failOn fails no command.
      if (!r.world.provisionFails) r.world.failOn = c.failOn;
      r.opts.Retain = retain;
      base::Error err = r.Create();
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      if (!c.failedStatus.empty()) {
        EXPECT_TRUE(r.logger.Has(" \u2717 " + c.failedStatus)) << r.logger.All();
      }
      // Both directions at once: the list must be empty without Retain and still filled with it.
      // The count then shows that the clean-up ran once or not at all.
      EXPECT_EQ(r.world.nodes.empty(), !retain) << r.logger.All();
      EXPECT_EQ(r.world.deletions, retain ? 0 : 1);
    }
  }
}

// The export is the one stage whose failure keeps the nodes even without Retain, as the cluster
// itself is already up.
TEST(CreateCluster, ALockedKubeconfigFailsEveryExportAttemptAndKeepsTheNodes) {
  Creation r(cluster("lock", {"control-plane"}));
  // Creation does not make the directory, so it has to exist before the lock file can be put in
  // it.
  fs::create_directories(fs::path(r.kubeconfig).parent_path());
  std::ofstream(r.kubeconfig + ".lock") << "";
  const auto start = std::chrono::steady_clock::now();
  base::Error err = r.Create();
  ASSERT_TRUE(err);
  // A lower bound from the pauses: 0 + 1 + 50 + 100 = 151 ms. The clock starts before the whole
  // creation, so the test can't give an upper one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(151));
  EXPECT_NE(err.Message().find(".lock"), std::string::npos) << err.Message();
  EXPECT_EQ(r.world.nodes.size(), 1u);
  // One read of the credentials per attempt. With a single control plane nothing else reads this
  // file, so the count is exactly the number of attempts.
  EXPECT_EQ(r.world.Commands("cat /etc/kubernetes/admin.conf").size(), 4u);
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::create
