// kubeadm init and join inside the nodes, the pod network, the default storage class, the
// wait for a Ready control plane, and the load balancer's configuration.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/create/actions/actions.h"
#include "kubeclusters/pkg/cluster/internal/kubeadm/config.h"
#include "kubeclusters/pkg/cluster/internal/loadbalancer/config.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "kubeclusters/pkg/exec/exec.h"
#include "kubeclusters/pkg/internal/patch/patch.h"
#include "kubeclusters/pkg/internal/version/version.h"

namespace norvak::kubeclusters::pkg::cluster::internal::create::actions {
namespace {

namespace version = pkg::internal::version;

// Runs the step's body between the status's start and end.
base::Error withStatus(ActionContext& ctx, const std::string& status, const std::function<base::Error()>& body) {
  ctx.Status.Start(status);
  base::Error err = body();
  // The status is closed on both paths, as a success only when the body returned no error, so a
  // body reports failure by returning it and must not end the status itself.
  ctx.Status.End(!err);
  return err;
}

// The steps that run kubectl call this instead of keeping a node of their own; the context's
// stored list makes repeated calls cheap.
base::Result<nodes::NodePtr> bootstrapNode(ActionContext& ctx) {
  auto all = ctx.Nodes();
  if (!all.ok()) return all.error();
  return nodeutils::BootstrapControlPlaneNode(*all);
}

// Used for the plain 1.23.0 threshold that decides kubeadm's flags. The version is read from the
// node itself, so it describes the image that node really runs.
base::Result<version::Version> genericVersion(nodes::Node& node) {
  auto text = nodeutils::KubeVersion(node);
  if (!text.ok()) return errors::Wrap(text.error(), "failed to get kubernetes version from node");
  auto v = version::ParseGeneric(*text);
  if (!v.ok()) return errors::Wrapf(v.error(), "failed to parse kubernetes version %q", *text);
  return *v;
}

// Used where the threshold is a pre-release such as v1.24.0-alpha.1.592, whose ordering depends on
// the pre-release part.
base::Result<version::Version> semanticVersion(nodes::Node& node) {
  auto text = nodeutils::KubeVersion(node);
  if (!text.ok()) return errors::Wrap(text.error(), "failed to get Kubernetes version from node");
  auto v = version::ParseSemantic(*text);
  if (!v.ok()) return errors::Wrap(v.error(), "could not parse Kubernetes version");
  return *v;
}

// A comparison that fails counts as "not less", so callers then take the branch for newer
// versions.
bool lessThan(const version::Version& v, const char* text) {
  auto c = v.Compare(text);
  return c.ok() && *c < 0;
}

// The command's combined output at level 3, whether or not it failed.
base::Error runLogged(ActionContext& ctx, exec::Cmd& cmd) {
  auto [lines, err] = exec::CombinedOutputLines(cmd);
  ctx.Logger.V(3).Info(base::Join(lines, "\n"));
  return err;
}

// The input reaches kubectl through "-f -" in the arguments. The reader is a local that the
// command only points to, so the command has to finish before this returns, as Run does.
base::Error runWithInput(nodes::Node& node, const std::vector<std::string>& args, const std::string& input) {
  exec::StringReader in(input);
  auto cmd = node.Command("kubectl", args);
  cmd->SetStdin(&in);
  return cmd->Run();
}

// The file is read through cat inside the node, so a missing or unreadable path comes back as the
// command's error, not as empty text.
base::Result<std::string> readFile(nodes::Node& node, const std::string& path) {
  exec::Buffer out;
  auto cmd = node.Command("cat", {path});
  cmd->SetStdout(&out);
  if (auto err = cmd->Run()) return err;
  return out.String();
}

// Runs kubeadm init on the bootstrap node, hands the resulting credentials to the other
// control-plane nodes, and opens a one-node cluster to ordinary pods. It needs the kubeadm file
// that the Config action writes, and it has to finish before KubeadmJoin, which reads the new
// authority certificate.
class KubeadmInit : public Action {
 public:
  explicit KubeadmInit(bool skipKubeProxy) : skipKubeProxy_(skipKubeProxy) {}
  base::Error Execute(ActionContext& ctx) override {
    return withStatus(ctx, "Starting control-plane \U0001F579\uFE0F", [&] { return run(ctx); });
  }

 private:
  base::Error run(ActionContext& ctx) {
    auto all = ctx.Nodes();
    if (!all.ok()) return all.error();
    auto node = nodeutils::BootstrapControlPlaneNode(*all);
    if (!node.ok()) return node.error();
    auto v = genericVersion(**node);
    if (!v.ok()) return v.error();
    // The token print is skipped because runLogged sends the command's whole output to the log.
    std::vector<std::string> args{"init", "--config=/kubox/kubeadm.conf", "--skip-token-print", "--v=6"};
    // Phases are skipped by flag only below 1.23.0: 1.22.4 gets the extra argument, 1.23.0 does
    // not. From there on skipKubeProxy_ has no effect on this command line.
    if (lessThan(*v, "1.23.0")) args.push_back(skipKubeProxy_ ? "--skip-phases=preflight,addon/kube-proxy" : "--skip-phases=preflight");
    auto init = (*node)->Command("kubeadm", args);
    if (auto err = runLogged(ctx, *init)) return errors::Wrap(err, "failed to init node with kubeadm");

    auto secondary = nodeutils::SecondaryControlPlaneNodes(*all);
    if (!secondary.ok()) return secondary.error();
    // These files exist only after init. The joining control-plane nodes need the same authorities
    // and service-account keys, or the certificates and tokens issued by one node would not be
    // accepted by the others.
    static const char* kShared[] = {"/etc/kubernetes/admin.conf",         "/etc/kubernetes/pki/ca.crt",
                                    "/etc/kubernetes/pki/ca.key",         "/etc/kubernetes/pki/front-proxy-ca.crt",
                                    "/etc/kubernetes/pki/front-proxy-ca.key", "/etc/kubernetes/pki/sa.pub",
                                    "/etc/kubernetes/pki/sa.key",         "/etc/kubernetes/pki/etcd/ca.crt",
                                    "/etc/kubernetes/pki/etcd/ca.key"};
    for (const auto& to : *secondary) {
      for (const char* f : kShared) {
        if (auto err = nodeutils::CopyNodeToNode(**node, *to, f)) return errors::Wrap(err, "failed to copy admin kubeconfig");
      }
    }

    // The count covers all listed nodes, whatever their role. With a single one, the control plane
    // is the only place where pods can run, so its taint must go; with two or more it stays.
    if (all->size() == 1) {
      auto sv = semanticVersion(**node);
      if (!sv.ok()) return sv.error();
      std::vector<std::string> taint{AdminKubeconfigArg, "taint", "nodes", "--all"};
      // The taint's name changed over the releases. v1.23.5 sorts below the first threshold and
      // drops only "master"; v1.24.3 lies between the two and drops both; v1.30.2 is above both
      // and drops only "control-plane". The trailing minus tells kubectl to remove the taint.
      if (lessThan(*sv, "v1.24.0-alpha.1.592+370031cadac624")) {
        taint.push_back("node-role.kubernetes.io/master-");
      } else if (lessThan(*sv, "v1.25.0-alpha.0.557+84c8afeba39ec9")) {
        taint.push_back("node-role.kubernetes.io/control-plane-");
        taint.push_back("node-role.kubernetes.io/master-");
      } else {
        taint.push_back("node-role.kubernetes.io/control-plane-");
      }
      if (auto err = (*node)->Command("kubectl", taint)->Run()) return errors::Wrap(err, "failed to remove control plane taint");
      // The label would keep the node out of external load balancers, which would leave a one-node
      // cluster with no backend. The trailing minus removes it.
      auto label = (*node)->Command(
          "kubectl", {AdminKubeconfigArg, "label", "nodes", "--all", "node.kubernetes.io/exclude-from-external-load-balancers-"});
      if (auto err = label->Run()) return errors::Wrap(err, "failed to remove control plane load balancer label");
    }
    return {};
  }
  bool skipKubeProxy_;
};

// The only action of the manifest templates: the pod subnet, which validation has made a list
// of subnets, so it cannot change the manifest's structure.
base::Result<std::string> renderCNITemplate(const std::string& manifest, const std::string& podSubnet) {
  // Copies the text between actions and puts the subnet in place of each one. In "x: {{ .PodSubnet
  // }}" the action opens at 3 and closes at 17, so "x: " and the subnet are added and the scan
  // resumes at 19. The search runs over the manifest and not over the output, so inserted text is
  // never scanned again.
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = manifest.find("{{", pos);
    if (open == std::string::npos) break;
    const size_t close = manifest.find("}}", open);
    if (close == std::string::npos) return errors::Wrap(errors::New("unclosed action"), "failed to parse CNI manifest template");
    const std::string action(base::TrimSpace(manifest.substr(open + 2, close - open - 2)));
    // Spaces around the name are trimmed, but any other action is an error, so an unsupported
    // template stops the step before kubectl sees it.
    if (action != ".PodSubnet") {
      return errors::Wrap(errors::Errorf("function %q not defined", action), "failed to parse CNI manifest template");
    }
    out += manifest.substr(pos, open - pos);
    out += podSubnet;
    pos = close + 2;
  }
  return out + manifest.substr(pos);
}

// Reads the manifest shipped in the bootstrap node, renders or patches it when it carries the
// matching marker phrase, and creates it with kubectl. A manifest without either phrase is applied
// unchanged.
class InstallCNI : public Action {
 public:
  base::Error Execute(ActionContext& ctx) override {
    return withStatus(ctx, "Installing CNI \U0001F50C", [&]() -> base::Error {
      auto node = bootstrapNode(ctx);
      if (!node.ok()) return node.error();
      auto manifest = readFile(**node, "/kubox/manifests/default-cni.yaml");
      if (!manifest.ok()) return errors::Wrap(manifest.error(), "failed to read CNI manifest");
      std::string text = *manifest;
      if (text.find("would you kindly template this file") != std::string::npos) {
        auto rendered = renderCNITemplate(text, ctx.Config.Networking.PodSubnet);
        if (!rendered.ok()) return rendered.error();
        text = *rendered;
      }
      // This test looks at the rendered text, so a manifest may ask for both treatments, and the
      // patcher then gets the subnet already filled in.
      if (text.find("would you kindly patch this file") != std::string::npos) {
        auto endpoint = ctx.Provider.GetAPIServerInternalEndpoint(ctx.Config.Name);
        if (!endpoint.ok()) return endpoint.error();
        // The result is an array with one "add" operation. The "-" at the end of the path appends
        // to the first container's env list, so that list must already exist in the DaemonSet.
        nlohmann::json op = nlohmann::json::array(
            {{{"op", "add"},
              {"path", "/spec/template/spec/containers/0/env/-"},
              {"value", {{"name", "CONTROL_PLANE_ENDPOINT"}, {"value", *endpoint}}}}});
        auto patched = pkg::internal::patch::KubeYAML(text, {}, {{.Group = "apps", .Version = "v1", .Kind = "DaemonSet", .Patch = op.dump()}});
        if (!patched.ok()) return patched.error();
        text = *patched;
      }
      ctx.Logger.V(5).Infof("Using the following Kindnetd config:\n%s", text);
      // "create" fails if an object already exists, unlike the "apply" used for the storage class.
      if (auto err = runWithInput(**node, {"create", AdminKubeconfigArg, "-f", "-"}, text)) {
        return errors::Wrap(err, "failed to apply overlay network");
      }
      return {};
    });
  }
};

class InstallStorage : public Action {
 public:
  base::Error Execute(ActionContext& ctx) override {
    return withStatus(ctx, "Installing StorageClass \U0001F4BE", [&]() -> base::Error {
      auto node = bootstrapNode(ctx);
      if (!node.ok()) return node.error();
      auto manifest = readFile(**node, "/kubox/manifests/default-storage.yaml");
      std::string text;
      // A failed read is not fatal here, whatever its cause: a warning is logged and a built-in
      // class named "standard", marked as the default, is applied instead.
      if (manifest.ok()) {
        text = *manifest;
      } else {
        ctx.Logger.Warn("Could not read storage manifest, falling back on old k8s.io/host-path default ...");
        text =
            "apiVersion: storage.k8s.io/v1\n"
            "kind: StorageClass\n"
            "metadata:\n"
            "  namespace: kube-system\n"
            "  name: standard\n"
            "  annotations:\n"
            "    storageclass.kubernetes.io/is-default-class: \"true\"\n"
            "provisioner: kubernetes.io/host-path\n";
      }
      if (auto err = runWithInput(**node, {AdminKubeconfigArg, "apply", "-f", "-"}, text)) {
        return errors::Wrap(err, "failed to add default storage class");
      }
      return {};
    });
  }
};

// Each node's own version picks its flags, so nodes with different images can join the same
// cluster. The token, endpoint and pin come from the file at KubeadmConfigPath, which must be
// complete by now.
base::Error joinNode(ActionContext& ctx, nodes::Node& node) {
  auto v = genericVersion(node);
  if (!v.ok()) return v.error();
  std::vector<std::string> args{"join", "--config", KubeadmConfigPath, "--v=6"};
  if (lessThan(*v, "1.23.0")) args.push_back("--skip-phases=preflight");
  auto cmd = node.Command("kubeadm", args);
  if (auto err = runLogged(ctx, *cmd)) return errors::Wrap(err, "failed to join node with kubeadm");
  return {};
}

// Joins the remaining nodes after kubeadm init: first the pin goes into every joining node's file,
// then the control-plane nodes join, then the workers. An error at any stage keeps the later
// stages from starting.
class KubeadmJoin : public Action {
 public:
  base::Error Execute(ActionContext& ctx) override {
    auto all = ctx.Nodes();
    if (!all.ok()) return all.error();
    auto secondary = nodeutils::SecondaryControlPlaneNodes(*all);
    if (!secondary.ok()) return secondary.error();
    auto workers = nodeutils::SelectNodesByRole(*all, nodeutils::WorkerRole);
    if (!workers.ok()) return workers.error();
    // With nobody to join, the step shows no status and does not read the certificate.
    if (secondary->empty() && workers->empty()) return {};
    if (auto err = pinCA(*all, *secondary, *workers)) return err;
    if (!secondary->empty()) {
      if (auto err = withStatus(ctx, "Joining more control-plane nodes \U0001F3AE", [&]() -> base::Error {
            // Control-plane nodes join one at a time, and the first failure stops the rest.
            for (const auto& n : *secondary) {
              if (auto e = joinNode(ctx, *n)) return e;
            }
            return {};
          })) {
        return err;
      }
    }
    if (!workers->empty()) {
      return withStatus(ctx, "Joining worker nodes \U0001F69C", [&]() {
        std::vector<errors::Task> tasks;
        // Workers join concurrently, once all control-plane nodes are in. Each task holds its own
        // copy of the node pointer.
        for (const auto& n : *workers) tasks.push_back([&ctx, n] { return joinNode(ctx, *n); });
        return errors::FirstErrorConcurrent(std::move(tasks));
      });
    }
    return {};
  }

 private:
  // The authority's pin exists only once kubeadm init has run, so it reaches each joining
  // node's file now.
  static base::Error pinCA(const nodes::Nodes& all, const nodes::Nodes& secondary, const nodes::Nodes& workers) {
    auto boot = nodeutils::BootstrapControlPlaneNode(all);
    if (!boot.ok()) return boot.error();
    auto ca = readFile(**boot, "/etc/kubernetes/pki/ca.crt");
    if (!ca.ok()) return errors::Wrap(ca.error(), "failed to read the cluster's certificate authority");
    auto pin = kubeadm::CACertHash(*ca);
    if (!pin.ok()) return pin.error();
    // Both groups are rewritten before the first join, since kubeadm reads the file when it
    // starts. The pin lets a joining node check that the API server it reaches is backed by this
    // cluster's authority.
    nodes::Nodes joining = secondary;
    joining.insert(joining.end(), workers.begin(), workers.end());
    for (const auto& n : joining) {
      auto conf = readFile(*n, KubeadmConfigPath);
      if (!conf.ok()) return errors::Wrap(conf.error(), "failed to read kubeadm config from node");
      auto pinned = kubeadm::AddCACertHash(*conf, *pin);
      if (!pinned.ok()) return pinned.error();
      if (auto err = nodeutils::WriteFile(*n, KubeadmConfigPath, *pinned)) return errors::Wrap(err, "failed to copy kubeadm config to node");
    }
    return {};
  }
};

// Polls the API through the bootstrap node until all selected control-plane nodes report Ready or
// the time is up. Running out of time is only a warning; an error comes back only if the bootstrap
// node or its version cannot be determined.
class WaitForReady : public Action {
 public:
  explicit WaitForReady(base::Duration wait) : wait_(wait) {}
  base::Error Execute(ActionContext& ctx) override {
    // Zero turns the wait off, with no status line. A negative duration passes this test but never
    // enters the loop, so it ends as a timeout.
    if (wait_ == base::Duration::zero()) return {};
    // Rounding serves the message only; the loop compares against the exact duration.
    const auto rounded = std::chrono::round<std::chrono::seconds>(wait_);
    ctx.Status.Start(base::Sprintf("Waiting \u2264 %s for control-plane = Ready \u23F3", base::FormatDuration(rounded)));
    auto node = bootstrapNode(ctx);
    if (!node.ok()) {
      ctx.Status.End(false);
      return node.error();
    }
    // The clock starts before the version is read, so that time counts against the wait.
    const auto start = std::chrono::steady_clock::now();
    auto v = semanticVersion(**node);
    if (!v.ok()) {
      ctx.Status.End(false);
      return v.error();
    }
    // Nodes of older releases carry only the "master" label, so asking v1.23.5 for "control-plane"
    // would select nothing and the wait could not succeed.
    const std::string selector = lessThan(*v, "v1.24.0-alpha.1.591+a3d5e5598290df") ? "node-role.kubernetes.io/master"
                                                                                    : "node-role.kubernetes.io/control-plane";
    // The limit is checked only before a query. One that starts in time may end after it, and a
    // Ready answer then still counts.
    while (std::chrono::steady_clock::now() - start < wait_) {
      auto cmd = (*node)->Command("kubectl", {AdminKubeconfigArg, "get", "nodes", "--selector=" + selector,
                                              "-o=jsonpath='{.items..status.conditions[-1:].status}'"});
      auto [lines, err] = exec::OutputLines(*cmd);
      // A failed query or empty output is treated as "not ready yet", because the API server may
      // still be coming up; the loop simply asks again.
      if (!err && !lines.empty() && ControlPlaneReady(lines[0])) {
        ctx.Status.End(true);
        const auto took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        ctx.Logger.V(0).Infof(" \u2022 Ready after %s \U0001F49A", base::FormatDuration(took));
        return {};
      }
    }
    ctx.Status.End(false);
    ctx.Logger.V(0).Info(" \u2022 WARNING: Timed out waiting for Ready \u26A0\uFE0F");
    return {};
  }

 private:
  base::Duration wait_;
};

// Points the external load balancer at the API servers of all control-plane nodes. Nothing here
// asks whether those servers are up; only the node list and the cluster's settings are used.
class LoadBalancer : public Action {
 public:
  base::Error Execute(ActionContext& ctx) override {
    auto all = ctx.Nodes();
    if (!all.ok()) return all.error();
    auto lb = nodeutils::ExternalLoadBalancerNode(*all);
    if (!lb.ok()) return lb.error();
    // A null node means the cluster has no external load balancer, so there is nothing to
    // configure and no status is shown.
    if (!*lb) return {};
    return withStatus(ctx, "Configuring the external load balancer \u2696\uFE0F", [&]() -> base::Error {
      auto cps = nodeutils::ControlPlaneNodes(*all);
      if (!cps.ok()) return cps.error();
      loadbalancer::ConfigData data;
      data.ControlPlanePort = kubeadm::APIServerInternalPort;
      // True for "ipv6" alone; a dual-stack cluster gets false.
      data.IPv6 = ctx.Config.Networking.IPFamily == config::IPv6Family;
      // Backends are keyed and addressed by node name, not by IP, so the load balancer has to be
      // able to resolve those names.
      for (const auto& n : *cps) data.BackendServers[n->String()] = base::Sprintf("%s:%d", n->String(), kubeadm::APIServerInternalPort);
      auto text = loadbalancer::Config(data);
      if (!text.ok()) return errors::Wrap(text.error(), "failed to generate loadbalancer config data");
      if (auto err = nodeutils::WriteFile(**lb, loadbalancer::ConfigPath, *text)) {
        return errors::Wrap(err, "failed to copy loadbalancer config to node");
      }
      // HAProxy is the container's first process and reloads its configuration on a hang-up.
      if (auto err = (*lb)->Command("kill", {"-s", "HUP", "1"})->Run()) return errors::Wrap(err, "failed to reload loadbalancer");
      return {};
    });
  }
};

}  // namespace

bool ControlPlaneReady(const std::string& firstLine) {
  auto pieces = base::Fields(firstLine);
  if (pieces.empty()) return false;
  // A piece is searched and not compared because the quotes stick to the outer ones: "'True True'"
  // splits into "'True" and "True'", and both pass. "'True False'" fails on its second piece, and
  // "''", the answer when no node matches, fails because it has no "True".
  for (const auto& p : pieces) {
    if (p.find("True") == std::string::npos) return false;
  }
  return true;
}

ActionPtr NewKubeadmInit(bool skipKubeProxy) { return std::make_unique<KubeadmInit>(skipKubeProxy); }
ActionPtr NewInstallCNI() { return std::make_unique<InstallCNI>(); }
ActionPtr NewInstallStorage() { return std::make_unique<InstallStorage>(); }
ActionPtr NewKubeadmJoin() { return std::make_unique<KubeadmJoin>(); }
ActionPtr NewWaitForReady(base::Duration wait) { return std::make_unique<WaitForReady>(wait); }
ActionPtr NewLoadBalancer() { return std::make_unique<LoadBalancer>(); }

}  // namespace norvak::kubeclusters::pkg::cluster::internal::create::actions
