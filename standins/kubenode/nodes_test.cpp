// The API server's node table: a kubelet registers its node and renews its lease with the
// cluster's bootstrap token, which opens nothing else; kubectl and the table file list the node
// Ready while its renewals are fresh; a joining node reads the authority without credentials.
#include <gtest/gtest.h>

#include <chrono>

#include "base/json_any.h"
#include "base/strings.h"
#include "standins/kubenode/kubenode_testing.h"

namespace norvak::standins::kubenode {
namespace {

using testing::Cluster;

constexpr const char* kToken = "abcdef.0123456789abcdef";
constexpr const char* kWorker = R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"w1","labels":{"kubernetes.io/hostname":"w1"}}})";

struct Answer {
  int code = 0;
  std::string body;
};

// One request through curl, with a bearer token unless empty; the body is sent as JSON.
Answer Curl(const std::string& method, const std::string& url, const std::string& token, const std::string& body = "") {
  std::vector<std::string> args{"-sk", "--max-time", "10", "-X", method, "-w", "\n%{http_code}", url};
  if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  auto [out, err] = base::Command("curl", args).Output();
  if (err) return {-1, err.Message()};
  const size_t nl = out.rfind('\n');
  return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
}

TEST(NodeTable, TheBootstrapTokenRegistersAndRenewsANodeAndNothingElse) {
  if (::access(testing::kKubectl, X_OK) != 0) GTEST_SKIP() << "no kubectl here";
  auto started = Cluster::Start("", {}, [](APIServerOptions& o) {
    o.bootstrapToken = kToken;
    o.anonymousHealth = true;
  });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& cluster = *started;
  const std::string api = "https://" + cluster->server().Addr();
  const std::string lease = api + "/apis/coordination.k8s.io/v1/namespaces/kube-node-lease/leases/";
  struct Case {
    const char* what;
    std::string method, url, token, body;
    int code;
  };
  const std::vector<Case> cases = {
      {"an unknown node's renewal", "PUT", lease + "w1", kToken, "{}", 404},
      {"registration", "POST", api + "/api/v1/nodes", kToken, kWorker, 201},
      {"a second registration", "POST", api + "/api/v1/nodes", kToken, kWorker, 409},
      {"renewal", "PUT", lease + "w1", kToken, "{}", 200},
      {"a name no node may have", "POST", api + "/api/v1/nodes", kToken, R"({"kind":"Node","metadata":{"name":"W 1\n"}})", 422},
      {"not a Node", "POST", api + "/api/v1/nodes", kToken, R"({"kind":"Pod","metadata":{"name":"w2"}})", 400},
      {"the token lists nothing", "GET", api + "/api/v1/nodes", kToken, "", 403},
      {"the token reads no pods", "GET", api + "/api/v1/namespaces/default/pods", kToken, "", 403},
      {"another token", "POST", api + "/api/v1/nodes", "abcdef.0123456789abcdeX", kWorker, 401},
      {"no token", "PUT", lease + "w1", "", "{}", 401},
  };
  for (const auto& c : cases) {
    Answer a = Curl(c.method, c.url, c.token, c.body);
    EXPECT_EQ(a.code, c.code) << c.what << ": " << a.body;
  }

  // The administrator sees both nodes, the registered one Ready.
  auto listed = cluster->Kubectl({"get", "nodes", "--no-headers"});
  ASSERT_FALSE(listed.err) << listed.errOut;
  std::vector<std::string> rows;
  for (const auto& line : base::Split(std::string(base::TrimSpace(listed.out)), "\n")) {
    auto f = base::Fields(line);
    if (f.size() >= 3) rows.push_back(f[0] + " " + f[1] + " " + f[2]);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"norvak-desktop Ready control-plane", "w1 Ready <none>"})) << listed.out;
  EXPECT_EQ(cluster->Kubectl({"get", "lease", "-n", "kube-node-lease", "w1", "-o", "jsonpath={.spec.holderIdentity}"}).out, "w1");

  // A joining node reads the authority without credentials, and nothing else.
  Answer info = Curl("GET", api + "/api/v1/namespaces/kube-public/configmaps/cluster-info", "");
  ASSERT_EQ(info.code, 200) << info.body;
  auto cm = base::json::Any::parse(info.body, nullptr, false);
  ASSERT_TRUE(cm.is_object()) << info.body;
  EXPECT_TRUE(base::Contains(cm["data"].value("kubeconfig", ""), "certificate-authority-data: " + base::Base64Encode(*base::ReadFile(cluster->Join("pki/ca.crt")))));
  EXPECT_EQ(Curl("GET", api + "/api/v1/namespaces/kube-public/configmaps/other", "").code, 401);
}

// Whether a node is Ready depends only on how long ago it renewed: registered nodes are listed
// Ready within the time and NotReady (the condition Unknown) after it, in the API and in the file.
TEST(NodeTable, ANodeIsReadyOnlyWhileItsLastRenewalIsFresh) {
  if (::access(testing::kKubectl, X_OK) != 0) GTEST_SKIP() << "no kubectl here";
  struct Case {
    base::Duration readyFor;
    const char* column;
    const char* condition;
  };
  for (const Case& c : {Case{std::chrono::hours(1), "Ready", "True"}, Case{base::Duration::zero(), "NotReady", "Unknown"}}) {
    SCOPED_TRACE(c.column);
    platform::testing::TempDir dir;
    const std::string table = dir.Join("nodes");
    auto started = Cluster::Start("", {}, [&](APIServerOptions& o) {
      o.bootstrapToken = kToken;
      o.readyFor = c.readyFor;
      o.nodesFile = table;
    });
    ASSERT_TRUE(started.ok()) << started.error().Message();
    auto& cluster = *started;
    const std::string api = "https://" + cluster->server().Addr();
    ASSERT_EQ(Curl("POST", api + "/api/v1/nodes", kToken, kWorker).code, 201);
    auto listed = cluster->Kubectl({"get", "nodes", "w1", "--no-headers"});
    EXPECT_TRUE(base::Fields(listed.out).size() > 1 && base::Fields(listed.out)[1] == c.column) << listed.out << listed.errOut;
    EXPECT_EQ(cluster->Kubectl({"get", "nodes", "w1", "-o", "jsonpath={.status.conditions[0].status}"}).out, c.condition);
    // This server's own node first, then the registered one with its renewal time.
    auto text = base::ReadFile(table);
    ASSERT_TRUE(text.ok());
    auto lines = base::Split(std::string(base::TrimSpace(*text)), "\n");
    ASSERT_EQ(lines.size(), 2u) << *text;
    EXPECT_TRUE(lines[0].starts_with("norvak-desktop control-plane ")) << *text;
    EXPECT_TRUE(lines[1].starts_with("w1 <none> ")) << *text;
  }
}

}  // namespace
}  // namespace norvak::standins::kubenode
