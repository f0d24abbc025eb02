// The podman node provider: its readings of podman's answers as tables; its command sequences
// against a small recording podman of the test's own; and clusters made, found and deleted on
// the real podman, each node with its own /var volume.
#include "kubeclusters/pkg/cluster/internal/providers/podman/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "kubeclusters/pkg/cluster/internal/create/create.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/lines.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/nodeimage.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman {
namespace {

namespace fs = std::filesystem;
namespace config = pkg::internal::apis::config;
namespace version = pkg::internal::version;
using nodes::nodestest::Lines;

// An error with what the program it ran printed.
std::string why(const base::Error& err) {
  // An error from elsewhere has no program output; its message then stands alone.
  const exec::RunError* run = exec::RunErrorForError(err);
  return err.Message() + "\n" + (run ? run->Output : "");
}

// Covers the line count before the part count: an extra empty line is refused although the first
// line is well formed.
TEST(PodmanAnswers, Versions) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {{"podman version 4.9.3"}, "4.9.3"},
      {{"podman version 1.8.0"}, "1.8.0"},
      {{"podman 4.9.3"}, "podman --version contents should have 3 parts, got \"podman 4.9.3\""},
      {{"podman version 4.9.3 dev"}, "podman --version contents should have 3 parts, got \"podman version 4.9.3 dev\""},
      {{"podman version 4.9.3", ""}, "podman version should only be one line, got 2"},
      {{}, "podman version should only be one line, got 0"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.lines);
    // The wanted text is either the version or the error's message, so one column serves both
    // outcomes.
    EXPECT_EQ(v.ok() ? v->String() : v.error().Message(), c.want) << base::Join(c.lines, "|");
  }
  // Three parts pass the shape check and the failure comes from the version itself; its wording is
  // left open.
  EXPECT_FALSE(ParseVersion({"podman version x.y"}).ok());
}

// The pairs show when the two forms differ: Display never gains a registry and loses only the
// digest, while Full gains a registry and, with a digest, loses the tag.
TEST(PodmanAnswers, ImageReferencesAreQualifiedFully) {
  struct Case {
    std::string in, display, full;
  } cases[] = {
      {"org/node:1.0@sha256:abc", "org/node:1.0", "norvak.io/org/node@sha256:abc"},
      {"busybox", "busybox", "norvak.io/library/busybox"},
      {"kubox/node:v1.30.2", "kubox/node:v1.30.2", "norvak.io/kubox/node:v1.30.2"},
      {"localhost/node:v1", "localhost/node:v1", "localhost/node:v1"},
      {"registry.example/node:v1", "registry.example/node:v1", "registry.example/node:v1"},
      {"norvak.io/kubox/haproxy:v1", "norvak.io/kubox/haproxy:v1", "norvak.io/kubox/haproxy:v1"},
      // Only the tag leaves with a digest: the registry's port stays.
      {"localhost:5000/node:1.0@sha256:abc", "localhost:5000/node:1.0", "localhost:5000/node@sha256:abc"},
      {"localhost:5000/node@sha256:abc", "localhost:5000/node", "localhost:5000/node@sha256:abc"},
  };
  for (const auto& c : cases) {
    auto got = SanitizeImage(c.in);
    EXPECT_EQ(got.Display, c.display) << c.in;
    EXPECT_EQ(got.Full, c.full) << c.in;
  }
}

// The same missing controller list means every limit for 3.4.0 and none for 4.3.1, so the version
// is part of each case.
TEST(PodmanAnswers, EngineInformationByVersion) {
  const auto v3 = version::MustParseSemantic("3.4.0");
  const auto v4 = version::MustParseSemantic("4.3.1");
  struct Case {
    const char* name;
    std::string json;
    version::Version v;
    ProviderInfo want;
  } cases[] = {
      {"rootless 3.4: every limit", R"({"host":{"cgroupVersion":"v1","security":{"rootless":true}}})", v3,
       {.Rootless = true, .Cgroup2 = false, .SupportsMemoryLimit = true, .SupportsPidsLimit = true, .SupportsCPUShares = true}},
      {"4.x without pids", R"({"host":{"cgroupVersion":"v2","cgroupControllers":["cpu","memory"],"security":{"rootless":false}}})", v4,
       {.Rootless = false, .Cgroup2 = true, .SupportsMemoryLimit = true, .SupportsPidsLimit = false, .SupportsCPUShares = true}},
      {"4.x, keys missing", R"({})", v4, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseInfo(c.json, c.v);
    ASSERT_TRUE(got.ok()) << c.name;
    // Compares the five flags as one tuple; a flag added to ProviderInfo has to be added on both
    // sides to be tested.
    EXPECT_EQ(std::tie(got->Rootless, got->Cgroup2, got->SupportsMemoryLimit, got->SupportsPidsLimit, got->SupportsCPUShares),
              std::tie(c.want.Rootless, c.want.Cgroup2, c.want.SupportsMemoryLimit, c.want.SupportsPidsLimit, c.want.SupportsCPUShares))
        << c.name;
  }
  // Broken JSON is an error, unlike the empty object above, which is a valid answer with nothing
  // in it.
  EXPECT_FALSE(ParseInfo("[", v4).ok());

  // Covers a driver that decides alone, a driver judged by its backing file system, and the
  // case-sensitive match that makes "BTRFS" answer false.
  struct Storage {
    std::string json;
    bool want;
  } storage[] = {
      {R"({"store":{"graphDriverName":"btrfs"}})", true},
      {R"({"store":{"graphDriverName":"overlay","graphStatus":{"Backing Filesystem":"xfs"}}})", true},
      {R"({"store":{"graphDriverName":"overlay","graphStatus":{"Backing Filesystem":"extfs"}}})", false},
      {R"({"store":{"graphDriverName":"BTRFS"}})", false},
      {"not json", false},
  };
  for (const auto& s : storage) EXPECT_EQ(NeedsDevMapper(s.json), s.want) << s.json;
}

// One answer mixes both layouts, so the result also shows that they are merged in the order of the
// networks.
TEST(PodmanAnswers, SubnetsOfBothNetworkShapes) {
  auto got = ParseSubnets(R"([{"name":"kubox","subnets":[{"subnet":"10.89.0.0/24","gateway":"10.89.0.1"},{"subnet":"fc00:f853::/64"}]},
                              {"plugins":[{"ipam":{"ranges":[[{"subnet":"10.88.0.0/16","gateway":"10.88.0.1"}],[{"subnet":"fd00::/64"}]]}}]}])");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"10.89.0.0/24", "fc00:f853::/64", "10.88.0.0/16", "fd00::/64"}));
  // An object is valid JSON but not the list of networks that the parser requires.
  EXPECT_FALSE(ParseSubnets("{}").ok());
}

// An object holding only 6443/udp is an error, while a list holding only a udp binding is an empty
// success; GetAPIServerEndpoint turns the latter into its own error.
TEST(PodmanAnswers, APIServerEndpointOfEachPortShape) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"6443/tcp":[{"HostIp":"127.0.0.1","HostPort":"40000"}]})", "127.0.0.1:40000"},
      {R"({"6443/tcp":[{"HostIp":"::1","HostPort":"40000"}]})", "[::1]:40000"},
      {R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}],"6443/TCP":[{"HostIp":"127.0.0.1","HostPort":"1"}]})", "127.0.0.1:1"},
      {R"({"6443/udp":[{"HostIp":"127.0.0.1","HostPort":"1"}]})", "invalid network details: not a list of port bindings"},
      {R"({"x/tcp":[]})", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {R"([{"hostPort":40001,"containerPort":6443,"protocol":"tcp","hostIP":"127.0.0.1"}])", "127.0.0.1:40001"},
      {R"([{"hostPort":1,"containerPort":6443,"protocol":"udp","hostIP":"127.0.0.1"}])", ""},
      {"null", "invalid network details: not a list of port bindings"},
      {"{", "invalid network details: not JSON"},
  };
  for (const auto& c : cases) {
    auto got = ParseAPIServerPorts(c.line);
    // An empty wanted text can only come from a success without a binding, as the errors here
    // carry a message.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.line;
  }
  // The second case is what the legacy template prints for two bindings: "/" cuts it into three
  // parts, so it is refused.
  struct Legacy {
    std::string line, want;
  } legacy[] = {
      {"127.0.0.1/40000\n", "127.0.0.1:40000"},
      {"127.0.0.1/40000127.0.0.1/80", "network details should be in the format IP/Port, received: [127.0.0.1 40000127.0.0.1 80]"},
      {"127.0.0.1/x", "network port not an integer: x"},
  };
  for (const auto& c : legacy) {
    auto got = ParseLegacyAPIServerPort(c.line);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.line;
  }
}

// A podman of the test's own on the search path: it records each call, prints the version
// asked for and fails network creation with the texts given, one answer per call.
class RecordingPodman : public ::testing::Test {
 protected:
  // Each test gets a fresh folder, so recorded calls and answers do not leak from one to the next.
  void SetUp() override {
    // The script finds its files beside itself through $0. "network inspect" fails, so the network
    // looks absent. The nth "network create" counts the lines of "creates" and takes line n of
    // "create-answers": a text is printed as the error with status 125, a missing line means
    // success. "volume ls" invents two volumes named after the label asked for.
    std::ofstream(dir_.Join("podman")) << R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
  --version|-v) echo "podman version $(cat "$d/version")"; exit 0;;
  network)
    if [ "$2" = inspect ]; then exit 1; fi
    n=$(cat "$d/creates" 2>/dev/null | wc -l)
    echo x >> "$d/creates"
    line=$(sed -n "$((n + 1))p" "$d/create-answers")
    if [ -n "$line" ]; then echo "$line" >&2; exit 125; fi
    exit 0;;
  volume)
    if [ "$2" = ls ]; then printf '%s-a\n%s-b\n' "$4" "$4" | sed 's/label=//'; fi
    exit 0;;
esac
exit 0
)SH";
    fs::permissions(dir_.Join("podman"), fs::perms::owner_all);
    // The folder goes first to hide a real podman; the rest of PATH stays because the script needs
    // cat, wc and sed.
    env_.Set("PATH", dir_.path() + ":" + platform::Getenv("PATH"));
    // Recent enough to pass the minimum version; a test that needs another one writes over it.
    version("4.3.1");
  }
  void version(const std::string& v) { std::ofstream(dir_.Join("version")) << v << "\n"; }
  // One line answers one creation, so an answer must not contain a newline. An empty list lets
  // every creation succeed.
  void createAnswers(const std::vector<std::string>& lines) {
    std::ofstream out(dir_.Join("create-answers"));
    for (const auto& l : lines) out << l << "\n";
  }
  // A call is recorded as its arguments joined by spaces, so the grouping of arguments is not
  // visible. With no call made the file is missing and the list is empty.
  std::vector<std::string> calls() {
    std::ifstream in(dir_.Join("calls"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  platform::testing::TempDir dir_;
  // Holds the changed PATH for the length of the test.
  platform::testing::ScopedEnv env_;
};

// The number of creations tells the paths apart: one for success or an unknown failure, two for
// the fallback without IPv6, and up to five for overlaps.
TEST_F(RecordingPodman, NetworkCreationRetriesAsItsFailuresSay) {
  // Must contain one of the phrases isPoolOverlap looks for, or the overlap cases would stop after
  // the first creation.
  const std::string overlap = "Error: subnet 10.89.0.0/24 is already used on the host or by another config";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    size_t creates;
    std::string want;
  } cases[] = {
      {"first try", {}, 1, ""},
      {"no IPv6: once more without a subnet", {"Error: unknown flag: --ipv6"}, 2, ""},
      {"no IPv6 twice", {"Error: unknown flag: --ipv6", "Error: unknown flag: --ipv6"}, 2, "exit status 125"},
      {"another failure", {"Error: permission denied"}, 1, "exit status 125"},
      {"two overlaps", {overlap, overlap}, 3, ""},
      {"five overlaps", {overlap, overlap, overlap, overlap, overlap}, 5, "exhausted attempts trying to find a non-overlapping subnet"},
  };
  for (const auto& c : cases) {
    // Clearing the calls and the counter makes each case start again at its first answer.
    fs::remove(dir_.Join("calls"));
    fs::remove(dir_.Join("creates"));
    createAnswers(c.answers);
    base::Error err = EnsureNetwork(base::Context::Background(), "kubox");
    // An empty wanted text asks for success. Otherwise only the end of the message is compared, as
    // the start names the command that was run.
    EXPECT_TRUE(c.want.empty() ? !err : err && err.Message().ends_with(c.want)) << c.name << ": " << err.Message();
    auto all = calls();
    // The inspection adds one call to the creations: five overlaps make six calls. The assertion
    // also guards the indexing below.
    ASSERT_EQ(all.size(), c.creates + 1) << c.name << "\n" << base::Join(all, "\n");
    EXPECT_EQ(all[0], "network inspect kubox") << c.name;
    EXPECT_EQ(all[1], "network create -d=bridge --ipv6 --subnet " + norvak::GenerateULASubnetFromName("kubox", 0) + " kubox") << c.name;
    // The count is tested first because the first case has no answers to index.
    if (c.creates > 1 && c.answers[0].find("ipv6") != std::string::npos) {
      EXPECT_EQ(all[2], "network create -d=bridge kubox") << c.name;
    }
    // Only the overlap cases get this far, and their second creation must ask for the subnet of
    // attempt 1, not repeat that of attempt 0.
    if (c.creates > 2) {
      EXPECT_EQ(all[2], "network create -d=bridge --ipv6 --subnet " + norvak::GenerateULASubnetFromName("kubox", 1) + " kubox") << c.name;
    }
  }
}

// Checks the order and the grouping: one removal for both containers, one listing per node, then
// one removal for the four volumes.
TEST_F(RecordingPodman, DeletionRemovesTheContainersThenEveryNodesVolumes) {
  Lines logger;
  auto p = NewProvider(logger);
  // The warning comes from the constructor, before any operation.
  EXPECT_TRUE(logger.Has("W enabling experimental podman provider"));
  EXPECT_FALSE(p->DeleteNodes({}));
  // Deleting no nodes must not start podman at all.
  EXPECT_TRUE(calls().empty());
  ASSERT_FALSE(p->DeleteNodes({norvak::NewNode("c-control-plane", kProgram), norvak::NewNode("c-worker", kProgram)}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"rm -f -v c-control-plane c-worker",
                                                "volume ls --filter label=c-control-plane --quiet",
                                                "volume ls --filter label=c-worker --quiet",
                                                "volume rm --force c-control-plane-a c-control-plane-b c-worker-a c-worker-b"}));
}

// The version check has to come before pulls and network changes, which the recorded calls prove.
TEST_F(RecordingPodman, AnOldPodmanProvisionsNothing) {
  Lines logger;
  auto p = NewProvider(logger);
  auto status = pkg::internal::cli::StatusForLogger(logger);
  config::Cluster c;
  c.Name = "old";
  c.Nodes.push_back({.Role = "control-plane", .Image = "localhost/node:v1"});
  config::SetDefaultsCluster(c);
  // Just below the minimum of 1.8.0, replacing the version that SetUp wrote.
  version("1.7.9");
  base::Error err = p->Provision(base::Context::Background(), status, c);
  EXPECT_EQ(err ? err.Message() : "", "podman version \"1.7.9\" is too old, please upgrade to \"1.8.0\" or later");
  // A single entry means that no image was looked for and no network inspected.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version"}));
}

// The real podman, with its storage in a folder of the test's own.
class PodmanProvider : public ::testing::Test {
 protected:
  // Starting the engine and building the image are shared by the suite's tests. The provider knows
  // only a program called podman, so a wrapper of that name leads its calls to the suite's engine.
  static void SetUpTestSuite() {
    // Leaves engine_ null, which SetUp turns into a skip instead of a failure.
    if (!engineclient::enginetest::Available() || geteuid() != 0) return;
    auto e = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine_ = std::move(*e);
    // SanitizeImage leaves a "localhost/" reference alone, so the nodes run exactly the image
    // built here. The process id keeps parallel runs apart.
    image_ = base::Sprintf("localhost/kubox-podman-node-%d:v1", ::getpid());
    ASSERT_FALSE(nodes::nodestest::BuildNodeImage(*engine_, {image_}, KUBENODE_PATH));
    const std::string bin = engine_->Dir() + "/bin";
    fs::create_directories(bin);
    std::string env;
    for (const auto& e : engine_->Env()) {
      // The wrapper replaces the environment only where the engine's storage and temporary files
      // depend on it.
      if (e.starts_with("CONTAINERS_CONF=") || e.starts_with("TMPDIR=")) env += "'" + e + "' ";
    }
    // The full path is needed: the wrapper's folder comes first on PATH, so plain "podman" would
    // start the wrapper again.
    const std::string podman = "env " + env + "/usr/bin/podman " + base::Join(engine_->GlobalArgs(), " ");
    // Every node mounts the kernel's modules folder, which this machine may lack: the runs then
    // mount an empty one in its place.
    const std::string modules = engine_->Dir() + "/modules";
    fs::create_directories(modules);
    // The loop turns the argument list round once: each step shifts one argument off the front and
    // puts it, replaced if it is the modules mount, at the back. After as many steps as there are
    // arguments the order is the old one. The list of the "for" is expanded beforehand, so
    // changing "$@" inside is sound.
    std::ofstream(bin + "/podman") << "#!/bin/sh\n"
                                   << "if [ ! -e /lib/modules ]; then\n"
                                   << "  for a in \"$@\"; do\n"
                                   << "    shift; [ \"$a\" = /lib/modules:/lib/modules:ro ] && a=" << modules << ":/lib/modules:ro\n"
                                   << "    set -- \"$@\" \"$a\"\n"
                                   << "  done\n"
                                   << "fi\n"
                                   << "exec " << podman << " \"$@\"\n";
    fs::permissions(bin + "/podman", fs::perms::owner_all);
    ::setenv("PATH", (bin + ":" + platform::Getenv("PATH")).c_str(), 1);
    // A network of the suite's own leaves the default one of this machine alone, and also
    // exercises the override and its warnings.
    network_ = base::Sprintf("kubox-p%d", ::getpid());
    ::setenv(kNetworkOverrideEnv, network_.c_str(), 1);
    // Proxy settings of the machine must not find their way into the nodes.
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(v);
  }
  // The containers go before the network they are attached to, and the engine last because both
  // commands run through it. Errors are ignored, as a test may have removed everything already.
  static void TearDownTestSuite() {
    if (!engine_) return;
    engine_->Run({"rm", "--all", "--force", "--time", "0"}).IgnoreError();
    engine_->Run({"network", "rm", "-f", network_}).IgnoreError();
    engine_.reset();
  }
  // Runs for every test, since the suite's own set-up only returns early when it cannot start the
  // engine.
  void SetUp() override {
    if (!engine_) GTEST_SKIP() << "podman's service cannot run here";
  }

  // Static, so the one engine, image and network serve every test of the suite.
  static inline std::unique_ptr<engineclient::enginetest::Engine> engine_;
  static inline std::string image_, network_;
};

// Follows one cluster through the provider alone, without kubeadm steps, and compares its answers
// with what podman itself reports.
TEST_F(PodmanProvider, AClusterIsMadeFoundAndDeletedWithItsVolumes) {
  // Goes through the wrapper on PATH, so a broken wrapper shows up here first.
  ASSERT_TRUE(IsAvailable());
  Lines logger;
  auto p = NewProvider(logger);
  EXPECT_EQ(p->String(), "podman");
  const std::string name = base::Sprintf("p%d", ::getpid());
  config::Cluster c;
  c.Name = name;
  for (const char* role : {"control-plane", "worker"}) {
    config::Node n{.Role = role, .Image = image_};
    // The node programs' libraries.
    n.ExtraMounts.push_back({.ContainerPath = BUILD_DIR, .HostPath = BUILD_DIR, .Readonly = true});
    c.Nodes.push_back(n);
  }
  config::SetDefaultsCluster(c);
  // A configuration that fails validation would make a later failure look like the provider's.
  ASSERT_FALSE(config::Validate(c));
  auto status = pkg::internal::cli::StatusForLogger(logger);
  base::Error err = p->Provision(base::Context::Background(), status, c);
  // The program's output and the log are added because the message alone seldom says why podman
  // refused.
  ASSERT_FALSE(err) << why(err) << logger.All();
  EXPECT_TRUE(logger.Has("Ensuring node image (" + image_ + ")"));
  EXPECT_TRUE(logger.Has("W WARNING: Overriding podman network due to KUBOX_EXPERIMENTAL_PODMAN_NETWORK"));

  auto clusters = p->ListClusters();
  ASSERT_TRUE(clusters.ok()) << why(clusters.error());
  // Two containers carry the label, yet the cluster must be listed once.
  EXPECT_EQ(std::count(clusters->begin(), clusters->end(), name), 1);
  auto ns = p->ListNodes(name);
  ASSERT_TRUE(ns.ok()) << why(ns.error());
  // One control-plane node needs no load balancer, so the two nodes are the only containers.
  ASSERT_EQ(ns->size(), 2u);
  auto cps = nodeutils::ControlPlaneNodes(*ns);
  ASSERT_TRUE(cps.ok());
  ASSERT_EQ(cps->size(), 1u);
  EXPECT_EQ((*cps)[0]->String(), name + "-control-plane");
  auto version = nodeutils::KubeVersion(*(*cps)[0]);
  EXPECT_TRUE(version.ok()) << version.error().Message();

  // podman chose the API server's host port; the endpoint reads it from podman's own answer.
  auto endpoint = p->GetAPIServerEndpoint(name);
  ASSERT_TRUE(endpoint.ok()) << why(endpoint.error());
  auto published = engine_->Run({"port", name + "-control-plane", "6443/tcp"});
  ASSERT_TRUE(published.ok());
  // "podman port" prints host:port, the same form the endpoint has once its newline is gone.
  EXPECT_EQ(*endpoint, base::TrimSpace(*published));
  EXPECT_EQ(*p->GetAPIServerInternalEndpoint(name), name + "-control-plane:6443");
  // Picks the name of the volume mounted at /var, to compare it with the one found by label below.
  auto var = engine_->Run({"inspect", "--format", "{{range .Mounts}}{{if eq .Destination \"/var\"}}{{.Name}}{{end}}{{end}}",
                           name + "-worker"});
  ASSERT_TRUE(var.ok());
  auto labelled = engine_->Run({"volume", "ls", "--filter", "label=" + name + "-worker", "--quiet"});
  ASSERT_TRUE(labelled.ok());
  EXPECT_EQ(base::TrimSpace(*labelled), base::TrimSpace(*var)) << "the worker's /var is its own labelled volume";
  auto info = p->Info();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // The suite runs only as root, so the engine cannot be rootless.
  EXPECT_FALSE(info->Rootless);

  const std::string logs = engine_->Dir() + "/logs";
  EXPECT_FALSE(p->CollectLogs(logs, *ns));
  struct stat st {};
  EXPECT_EQ(::stat((logs + "/podman-info.txt").c_str(), &st), 0);

  // Deleting by the listed nodes, as a caller would, also shows that the list is complete.
  ASSERT_FALSE(p->DeleteNodes(*ns));
  EXPECT_TRUE(p->ListNodes(name)->empty());
  for (const auto& n : {name + "-control-plane", name + "-worker"}) {
    // Asks for the volumes of each node, as "rm -v" on the containers would not by itself remove a
    // named volume.
    auto left = engine_->Run({"volume", "ls", "--filter", "label=" + n, "--quiet"});
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(base::TrimSpace(*left), "") << n;
  }
  // With the network still there the inspection succeeds and nothing is created.
  EXPECT_FALSE(EnsureNetwork(base::Context::Background(), network_)) << "the network outlives the cluster and is used again";
}

// The whole creation on the real podman: three nodes, each step run in them, the kubeconfig
// exported with podman's own port answer, and the deletion taking the nodes and their volumes.
TEST_F(PodmanProvider, ThreeNodesAreCreatedEndToEndAndDeleted) {
  Lines logger;
  auto p = NewProvider(logger);
  // Another prefix than the test before, so containers of the two cannot be confused on the shared
  // engine.
  const std::string name = base::Sprintf("p3%d", ::getpid());
  config::Cluster c;
  // Two workers make the second one's name end in "-worker2", which the checks below rely on.
  for (const char* role : {"control-plane", "worker", "worker"}) {
    config::Node n{.Role = role, .Image = image_};
    n.ExtraMounts.push_back({.ContainerPath = BUILD_DIR, .HostPath = BUILD_DIR, .Readonly = true});
    c.Nodes.push_back(n);
  }
  config::SetDefaultsCluster(c);
  const std::string kubeconfig = engine_->Dir() + "/three/config";
  // The name comes from the override, as the configuration itself sets none. The kubeconfig goes
  // below the engine's folder, away from the user's own.
  create::ClusterOptions opts{.Config = c, .NameOverride = name, .WaitForReady = std::chrono::seconds(10), .KubeconfigPath = kubeconfig};
  base::Error err = create::Cluster(base::Context::Background(), logger, *p, opts);
  ASSERT_FALSE(err) << why(err) << logger.All();
  EXPECT_TRUE(logger.Has(" \u2713 Joining worker nodes \U0001F69C\n")) << logger.All();
  EXPECT_TRUE(logger.Has("Ready after")) << logger.All();
  auto endpoint = p->GetAPIServerEndpoint(name);
  ASSERT_TRUE(endpoint.ok()) << why(endpoint.error());
  std::ifstream in(kubeconfig);
  const std::string exported((std::istreambuf_iterator<char>(in)), {});
  // Creation and this test ask for the endpoint separately; they must agree on the port that
  // podman chose.
  EXPECT_NE(exported.find("server: https://" + *endpoint + "\n"), std::string::npos) << exported;
  // The second worker is looked at because it shows that joining went on past the first one.
  auto joined = engine_->Run({"exec", name + "-worker2", "cat", "/kubox/kubeadm.conf"});
  ASSERT_TRUE(joined.ok()) << joined.error().Message();
  EXPECT_NE(joined->find("kind: JoinConfiguration"), std::string::npos) << *joined;

  auto ns = p->ListNodes(name);
  ASSERT_TRUE(ns.ok()) << why(ns.error());
  ASSERT_EQ(ns->size(), 3u);
  ASSERT_FALSE(p->DeleteNodes(*ns));
  EXPECT_TRUE(p->ListNodes(name)->empty());
  // Volumes are found per node name, so the second worker's must be gone as well.
  auto left = engine_->Run({"volume", "ls", "--filter", "label=" + name + "-worker2", "--quiet"});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(base::TrimSpace(*left), "");
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman
