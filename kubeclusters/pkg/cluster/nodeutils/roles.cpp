/*
 * Sorts a cluster's nodes into groups by asking each for its role, and moves small files by
 * running mkdir, cat and cp inside nodes. The narrower selections build on the wider ones: the
 * bootstrap and secondary choices share one sorted control-plane list, and the endpoint choice
 * tries the load balancer first. Errors from a role query pass up at once, and no partial list is
 * returned.
 */
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"

#include <algorithm>

#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::nodeutils {
namespace {

// "/kubox/version" gives "/kubox", "/file" gives "/" and "file" gives ".", so mkdir -p gets a
// usable folder for each form.
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Keeps the order of the input list.
base::Result<Nodes> SelectNodesByRole(const Nodes& all, const std::string& role) {
  Nodes out;
  for (const auto& n : all) {
    auto r = n->Role();
    if (!r.ok()) return r.error();
    if (*r == role) out.push_back(n);
  }
  return out;
}

// Nodes with a role other than these two, such as the load balancer, are left out. One pass asks
// each role once, where two calls of SelectNodesByRole would ask twice.
base::Result<Nodes> InternalNodes(const Nodes& all) {
  Nodes out;
  for (const auto& n : all) {
    auto r = n->Role();
    if (!r.ok()) return r.error();
    if (*r == WorkerRole || *r == ControlPlaneRole) out.push_back(n);
  }
  return out;
}

base::Result<NodePtr> ExternalLoadBalancerNode(const Nodes& all) {
  auto lbs = SelectNodesByRole(all, ExternalLoadBalancerRole);
  if (!lbs.ok()) return lbs.error();
  if (lbs->empty()) return NodePtr();
  if (lbs->size() > 1) return errors::Errorf("unexpected number of %s nodes %d", ExternalLoadBalancerRole, lbs->size());
  return lbs->front();
}

base::Result<Nodes> ControlPlaneNodes(const Nodes& all) {
  auto cps = SelectNodesByRole(all, ControlPlaneRole);
  if (!cps.ok()) return cps.error();
  // Names compare as plain text: "c-control-plane" comes before "c-control-plane2", but
  // "c-control-plane10" would too.
  std::stable_sort(cps->begin(), cps->end(), [](const NodePtr& a, const NodePtr& b) { return a->String() < b->String(); });
  return cps;
}

// Together with SecondaryControlPlaneNodes this splits the sorted list in two: the first name
// here, the rest there. Both must keep using ControlPlaneNodes, or a node could fall in both
// groups or in neither.
base::Result<NodePtr> BootstrapControlPlaneNode(const Nodes& all) {
  auto cps = ControlPlaneNodes(all);
  if (!cps.ok()) return cps.error();
  if (cps->empty()) return errors::Errorf("expected at least one %s node", ControlPlaneRole);
  return cps->front();
}

base::Result<Nodes> SecondaryControlPlaneNodes(const Nodes& all) {
  auto cps = ControlPlaneNodes(all);
  if (!cps.ok()) return cps.error();
  // An empty list must stop here, since begin() + 1 below would step past its end. A list of one
  // is fine and gives an empty result.
  if (cps->empty()) return errors::Errorf("expected at least one %s node", ControlPlaneRole);
  return Nodes(cps->begin() + 1, cps->end());
}

base::Result<NodePtr> APIServerEndpointNode(const Nodes& all) {
  auto lb = ExternalLoadBalancerNode(all);
  if (!lb.ok()) return errors::Wrap(lb.error(), "failed to find api-server endpoint node");
  // A load balancer wins however many control planes stand behind it. Without one, the roles are
  // asked a second time below.
  if (*lb) return *lb;
  auto cps = ControlPlaneNodes(all);
  if (!cps.ok()) return errors::Wrap(cps.error(), "failed to find api-server endpoint node");
  // Several control planes without a load balancer offer no single address, so two are as much an
  // error as none.
  if (cps->size() != 1) {
    return errors::Errorf("expected one control plane node or a load balancer, not %d and none", cps->size());
  }
  return cps->front();
}

base::Result<std::string> KubeVersion(nodes::Node& node) {
  auto cmd = node.Command("cat", {"/kubox/version"});
  auto [lines, err] = exec::OutputLines(*cmd);
  if (err) return errors::Wrap(err, "failed to get file");
  if (lines.size() != 1) return errors::Errorf("file should only be one line, got %d lines", lines.size());
  return lines[0];
}

base::Error WriteFile(nodes::Node& node, const std::string& path, const std::string& content) {
  const std::string dir = parentDir(path);
  if (auto err = node.Command("mkdir", {"-p", dir})->Run()) return errors::Wrapf(err, "failed to create directory %s", dir);
  // The command holds a pointer to this reader, so the reader must live until Run returns.
  exec::StringReader in(content);
  auto cp = node.Command("cp", {"/dev/stdin", path});
  cp->SetStdin(&in);
  return cp->Run();
}

base::Error CopyNodeToNode(nodes::Node& from, nodes::Node& to, const std::string& path) {
  const std::string dir = parentDir(path);
  if (auto err = to.Command("mkdir", {"-p", dir})->Run()) return errors::Wrapf(err, "failed to create directory %q", dir);
  // The whole file is read before cp opens its target, so a failed read leaves the target's
  // content alone and a node can copy a file onto itself. Only the bytes travel, not the owner or
  // mode.
  exec::Buffer kept;
  auto cat = from.Command("cat", {path});
  cat->SetStdout(&kept);
  if (auto err = cat->Run()) return errors::Wrapf(err, "failed to read %q from node", path);
  exec::StringReader in(kept.String());
  auto cp = to.Command("cp", {"/dev/stdin", path});
  cp->SetStdin(&in);
  if (auto err = cp->Run()) return errors::Wrapf(err, "failed to write %q to node", path);
  return {};
}

}  // namespace norvak::kubeclusters::pkg::cluster::nodeutils
