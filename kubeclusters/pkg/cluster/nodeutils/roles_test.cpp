/*
 * Checks the role selections and the file helpers against local nodes that need no engine. The
 * selections are flattened to strings so that one table can compare lists, single nodes, missing
 * nodes and errors alike. A second test counts role queries, and a third runs the file helpers
 * with real programs on this machine.
 */
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kubeclusters/pkg/cluster/nodes/nodestest/local.h"

namespace norvak::kubeclusters::pkg::cluster::nodeutils {
namespace {

using nodes::nodestest::NewLocalNode;

// Keeps the order of the spec, which the unsorted selections are expected to preserve.
Nodes make(std::vector<std::pair<std::string, std::string>> spec) {
  Nodes out;
  for (auto& [name, role] : spec) out.push_back(NewLocalNode(name, role));
  return out;
}

// Joins names with commas, so two nodes read "a,b" and an empty list reads "". The "error: "
// prefix keeps a failure distinct from a list.
std::string names(const base::Result<Nodes>& ns) {
  if (!ns.ok()) return "error: " + ns.error().Message();
  std::string out;
  for (const auto& n : *ns) out += (out.empty() ? "" : ",") + n->String();
  return out;
}
// A result that is fine but holds a null pointer reads "none", which sets a missing load balancer
// apart from a failed search.
std::string name(const base::Result<NodePtr>& n) {
  if (!n.ok()) return "error: " + n.error().Message();
  return *n ? (*n)->String() : "none";
}

TEST(Selections, ByRoleAsATable) {
  // Listed out of order on purpose for the table: control-plane2 stands before control-plane, so
  // the sorted selections must swap them while "internal" must leave them as they are.
  const Nodes cluster = make({{"c-worker", "worker"}, {"c-control-plane2", "control-plane"}, {"c-control-plane", "control-plane"},
                              {"c-external-load-balancer", "external-load-balancer"}});
  const Nodes one = make({{"d-control-plane", "control-plane"}, {"d-worker", "worker"}});
  const Nodes none = make({{"w", "worker"}});
  const Nodes twoLBs = make({{"a", "external-load-balancer"}, {"b", "external-load-balancer"}});
  const Nodes twoCPs = make({{"x-control-plane", "control-plane"}, {"x-control-plane2", "control-plane"}});
  // Each case holds its call as a function, run only in the loop below. The functions refer to the
  // node lists above, which therefore have to outlive the table.
  struct Case {
    std::string what;
    std::function<std::string()> got;
    std::string want;
  } cases[] = {
      {"control planes sorted", [&] { return names(ControlPlaneNodes(cluster)); }, "c-control-plane,c-control-plane2"},
      {"internal", [&] { return names(InternalNodes(cluster)); }, "c-worker,c-control-plane2,c-control-plane"},
      {"workers", [&] { return names(SelectNodesByRole(cluster, "worker")); }, "c-worker"},
      {"bootstrap", [&] { return name(BootstrapControlPlaneNode(cluster)); }, "c-control-plane"},
      {"secondary", [&] { return names(SecondaryControlPlaneNodes(cluster)); }, "c-control-plane2"},
      {"secondary of one", [&] { return names(SecondaryControlPlaneNodes(one)); }, ""},
      {"secondary of none", [&] { return names(SecondaryControlPlaneNodes(none)); }, "error: expected at least one control-plane node"},
      {"bootstrap of none", [&] { return name(BootstrapControlPlaneNode(none)); }, "error: expected at least one control-plane node"},
      {"lb", [&] { return name(ExternalLoadBalancerNode(cluster)); }, "c-external-load-balancer"},
      {"no lb", [&] { return name(ExternalLoadBalancerNode(one)); }, "none"},
      {"two lbs", [&] { return name(ExternalLoadBalancerNode(twoLBs)); }, "error: unexpected number of external-load-balancer nodes 2"},
      {"endpoint lb", [&] { return name(APIServerEndpointNode(cluster)); }, "c-external-load-balancer"},
      {"endpoint one", [&] { return name(APIServerEndpointNode(one)); }, "d-control-plane"},
      {"endpoint none", [&] { return name(APIServerEndpointNode(none)); },
       "error: expected one control plane node or a load balancer, not 0 and none"},
      {"endpoint two", [&] { return name(APIServerEndpointNode(twoCPs)); },
       "error: expected one control plane node or a load balancer, not 2 and none"},
      {"endpoint two lbs", [&] { return name(APIServerEndpointNode(twoLBs)); },
       "error: failed to find api-server endpoint node: unexpected number of external-load-balancer nodes 2"},
  };
  // EXPECT rather than ASSERT, so one wrong case does not hide those after it; the case's label
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.what;
}

// Two selections over two nodes leave each count at 2, which would be 1 if roles were remembered.
// Once the first node fails, InternalNodes returns before it reaches the second, whose count
// therefore stays at 2.
TEST(Selections, EveryCallAsksEveryNodeAgainAndStopsAtTheFirstError) {
  auto a = NewLocalNode("a", "control-plane"), b = NewLocalNode("b", "worker");
  Nodes ns{a, b};
  ControlPlaneNodes(ns).IgnoreError();
  ControlPlaneNodes(ns).IgnoreError();
  EXPECT_EQ(a->roleQueries, 2);
  EXPECT_EQ(b->roleQueries, 2);
  a->roleError = "engine gone";
  EXPECT_EQ(names(InternalNodes(ns)), "error: engine gone");
  EXPECT_EQ(b->roleQueries, 2);
}

TEST(Files, VersionWriteAndCopyRunOrdinaryProgramsInTheNode) {
  auto node = NewLocalNode("n", "worker");
  // The process id keeps test runs at the same time out of each other's files.
  const std::string dir = "/tmp/kubeclusters-nodeutils-" + std::to_string(::getpid());
  // Neither "a" nor "b" exists yet, so this also covers the making of missing parents.
  ASSERT_FALSE(WriteFile(*node, dir + "/a/b/file", "content\n"));
  // Source and target are the same file, which keeps its content only because the copy reads
  // everything before it writes.
  ASSERT_FALSE(CopyNodeToNode(*node, *node, dir + "/a/b/file"));
  auto one = node->Command("cat", {dir + "/a/b/file"});
  EXPECT_EQ(exec::Output(*one).first, "content\n");
  // The folder exists by now, so the failure comes from reading the missing file, and the message
  // has to name that step and quote the path.
  EXPECT_TRUE(CopyNodeToNode(*node, *node, dir + "/missing").Message().starts_with("failed to read \"" + dir + "/missing\" from node"));
  std::filesystem::remove_all(dir);
  // The version file must be one line; the local machine has none.
  EXPECT_TRUE(KubeVersion(*node).error().Message().starts_with("failed to get file"));
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::nodeutils
