#include <gtest/gtest.h>

#include "base/file.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/env_testing.h"

namespace norvak::corehost::kubernetes {
namespace {

namespace ht = httpclient::httptest;

// The API server of the cluster's own tree: its serving certificate, and client certificates
// checked against the cluster CA.
class KubeClientTest : public ::testing::Test {
 protected:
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
    auto tls = std::make_shared<httpclient::TLSConfig>();
    tls->Certificates.push_back({file("apiserver.crt"), file("apiserver.key")});
    tls->ClientCAs = std::make_shared<httpclient::CertPool>();
    tls->ClientCAs->AppendCertsFromPEM(file("ca.crt"));
    auto s = ht::Server::Start(
        [](const ht::RecordedRequest& r) -> ht::Reply {
          if (r.Target == "/apis/coordination.k8s.io/v1/namespaces/kube-node-lease/leases/norvak-desktop") {
            return {200, {}, R"({"kind":"Lease","spec":{"renewTime":"2026-12-28T10:00:00.123456Z"}})"};
          }
          if (r.Target == "/api/v1/nodes") {
            return {200, {}, R"({"items":[{"metadata":{"name":"norvak-desktop"},"status":{"conditions":[)"
                             R"({"type":"MemoryPressure","status":"False"},{"type":"Ready","status":"True","message":"ok"}]}}]})"};
          }
          return {404, {}, R"({"kind":"Status","reason":"NotFound"})"};
        },
        {"", tls});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }

  kubernetesconfig::RESTConfig rest(const std::string& cert, const std::string& key) {
    return {"https://" + server->Addr(), file("ca.crt"), cert, key};
  }

  static platform::testing::TempDir* dir;
  std::unique_ptr<ht::Server> server;
};
platform::testing::TempDir* KubeClientTest::dir = nullptr;

TEST_F(KubeClientTest, TheKubeconfigsClientCertificateReadsTheLeaseAndTheNodes) {
  auto ca = pki::PKI(dir->Join("pki")).LoadCA();
  ASSERT_TRUE(ca.ok());
  auto issued = pki::IssueClientCertificate(*ca);
  ASSERT_TRUE(issued.ok());
  auto client = NewRESTClientFactory()(rest(issued->certPEM, issued->keyPEM));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto lease = (*client)->GetLease(base::Context::Background(), "kube-node-lease", "norvak-desktop");
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_TRUE(lease->found);
  EXPECT_EQ(lease->renewTimeMicros % 1000000, 123456);
  auto missing = (*client)->GetLease(base::Context::Background(), "kube-node-lease", "other");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(missing->found);
  auto nodes = (*client)->ListNodes(base::Context::Background());
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Name, "norvak-desktop");
  EXPECT_EQ((*nodes)[0].Conditions.size(), 2u);
}

TEST_F(KubeClientTest, ACertificateOfAnotherIssuerIsTurnedAway) {
  // The front-proxy client is signed by the front-proxy CA, not the cluster CA.
  auto client = NewRESTClientFactory()(rest(file("front-proxy-client.crt"), file("front-proxy-client.key")));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto lease = (*client)->GetLease(base::Context::Background(), "kube-node-lease", "norvak-desktop");
  EXPECT_FALSE(lease.ok());
  EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
}  // namespace norvak::corehost::kubernetes
