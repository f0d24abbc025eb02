#include <gtest/gtest.h>

#include "base/file.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/env_testing.h"
#include "standins/kubenode/apiserver.h"

namespace norvak::corehost::kubernetes {
namespace {

// The cluster's API server as the node stand-in plays it in the VM, with the cluster's own tree:
// its serving certificate, and client certificates checked against the cluster CA.
class KubeClientTest : public ::testing::Test {
 protected:
  // Done once for the suite, since the tests can share the certificates. It must succeed before
  // SetUp, which hands the same directory to the server.
  static void SetUpTestSuite() {
    dir = new platform::testing::TempDir();
    auto made = pki::PKI(dir->Join("pki")).Ensure("", "192.168.65.0/24");
    ASSERT_TRUE(made.ok()) << made.error().Message();
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string file(const std::string& name) { return *base::ReadFile(dir->Join("pki/" + name)); }

  void SetUp() override {
    standins::kubenode::APIServerOptions o;
    // Port 0 lets the system pick a free port, so tests do not collide; the real one is read back
    // through server->Addr().
    o.address = "127.0.0.1:0";
    o.pkiDir = dir->Join("pki");
    auto s = standins::kubenode::APIServer::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }

  // The server's certificate is checked against ca.crt in every test that uses this; only the
  // client's pair varies.
  kubernetesconfig::RESTConfig rest(const std::string& cert, const std::string& key) {
    return {"https://" + server->Addr(), file("ca.crt"), cert, key};
  }

  static platform::testing::TempDir* dir;
  std::unique_ptr<standins::kubenode::APIServer> server;
};
platform::testing::TempDir* KubeClientTest::dir = nullptr;

TEST_F(KubeClientTest, TheKubeconfigsClientCertificateReadsTheLeaseAsTheKubeletRenewsItAndTheNodes) {
  auto ca = pki::PKI(dir->Join("pki")).LoadCA();
  ASSERT_TRUE(ca.ok());
  auto issued = pki::IssueClientCertificate(*ca);
  ASSERT_TRUE(issued.ok());
  auto client = NewRESTClientFactory()(rest(issued->certPEM, issued->keyPEM));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto ctx = base::Context::Background();
  // No kubelet has renewed it yet.
  auto none = (*client)->GetLease(ctx, "kube-node-lease", "norvak-desktop");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  // Holds only because this test has its own server, on which RenewLease has not been called.
  EXPECT_FALSE(none->found);
  server->RenewLease();
  auto first = (*client)->GetLease(ctx, "kube-node-lease", "norvak-desktop");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->found);
  EXPECT_GT(first->renewTimeMicros, 0);
  server->RenewLease();
  auto second = (*client)->GetLease(ctx, "kube-node-lease", "norvak-desktop");
  ASSERT_TRUE(second.ok());
  // Strictly greater, so the time must be parsed finely enough to tell two renewals in quick
  // succession apart.
  EXPECT_GT(second->renewTimeMicros, first->renewTimeMicros);
  auto missing = (*client)->GetLease(ctx, "kube-node-lease", "other");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  // The server holds a lease by now, so this shows that the name is looked at.
  EXPECT_FALSE(missing->found);
  auto nodes = (*client)->ListNodes(ctx);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Name, "norvak-desktop");
  ASSERT_EQ((*nodes)[0].Conditions.size(), 1u);
  EXPECT_EQ((*nodes)[0].Conditions[0].Type, "Ready");
  EXPECT_EQ((*nodes)[0].Conditions[0].Status, "True");
}

TEST_F(KubeClientTest, ACertificateOfAnotherIssuerIsTurnedAway) {
  // The front-proxy client is signed by the front-proxy CA, not the cluster CA.
  auto client = NewRESTClientFactory()(rest(file("front-proxy-client.crt"), file("front-proxy-client.key")));
  // The pair is well formed and its key matches, so building the client succeeds; the refusal can
  // come only with the request.
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto lease = (*client)->GetLease(base::Context::Background(), "kube-node-lease", "norvak-desktop");
  EXPECT_FALSE(lease.ok());
}

// The real kubectl, as a user runs it with the context the start writes into their kubeconfig.
TEST_F(KubeClientTest, KubectlListsTheNodeAndTheStorageClassWithTheWrittenContext) {
  auto kubectl = base::LookPath("kubectl");
  if (!kubectl.ok()) GTEST_SKIP() << "no kubectl";
  const std::string config = dir->Join("home/.kube/config");
  ConfigurationLoader loader(std::make_shared<pki::PKI>(dir->Join("pki")), kubernetesconfig::PathOptions{{}, config});
  auto written = loader.initializeHostConfig();
  ASSERT_TRUE(written.ok()) << written.error().Message();
  auto run = [&](std::vector<std::string> args) {
    // The server listens on a port picked at start, so --server overrides the address in the
    // written kubeconfig, while the credentials still come from it.
    std::vector<std::string> all = {"--kubeconfig", config, "--context", "norvak-desktop", "--server",
                                    "https://" + server->Addr()};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c(*kubectl, all);
    // HOME points into the temporary directory, which keeps kubectl away from the files of the
    // user running the tests.
    c.Env = std::vector<std::string>{"HOME=" + dir->Join("home"), "PATH=/usr/bin:/bin"};
    return c.CombinedOutput();
  };
  auto [nodes, err] = run({"get", "nodes"});
  ASSERT_FALSE(err) << nodes;
  EXPECT_TRUE(base::Contains(nodes, "norvak-desktop")) << nodes;
  EXPECT_TRUE(base::Contains(nodes, "Ready")) << nodes;
  auto [classes, classErr] = run({"get", "storageclasses"});
  ASSERT_FALSE(classErr) << classes;
  EXPECT_TRUE(base::Contains(classes, "hostpath (default)")) << classes;
  auto [version, versionErr] = run({"version", "-o", "json"});
  ASSERT_FALSE(versionErr) << version;
  EXPECT_TRUE(base::Contains(version, "\"gitVersion\": \"v1.32.2\"")) << version;
}

}  // namespace
}  // namespace norvak::corehost::kubernetes
