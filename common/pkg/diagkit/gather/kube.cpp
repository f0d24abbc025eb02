/*
 * Gathers cluster state by turning kubectl invocations into gatherers. The list builders only
 * describe invocations, except that the namespace and pod ones run kubectl at once through
 * kubeList to learn which pods and containers exist. Gather later decides whether its invocation
 * is worth running: Kubernetes must be enabled, kubectl found, the context named and not known to
 * hang. The kubectl path and the verdict on each context are cached for the process, each under
 * its own mutex.
 */
#include "common/pkg/diagkit/gather/kube.h"

#include <map>
#include <mutex>

#include "base/describe.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/paths/paths.h"
#include "platform/filepath.h"

namespace norvak::diagkit::gather {

namespace kuberecords {
struct Settings {
  bool KubernetesEnabled = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (KubernetesEnabled))
NORVAK_TAGS(Settings, {"KubernetesEnabled", R"(json:"kubernetesEnabled")"})
}  // namespace kuberecords

namespace {

using osmason::common::kubernetes::KubeCtl;

std::mutex pathMu;
std::string kubectlPath;  // empty until a lookup finds the program
std::mutex brokenMu;      // held for the whole of a check
std::map<std::string, bool> broken;

// Only a successful lookup is cached: after a failure the string stays empty and the next call
// searches again. Returns a copy made under the lock, so callers never read the shared string
// unguarded.
std::string KubectlPath() {
  std::lock_guard lock(pathMu);
  if (kubectlPath.empty()) {
    auto found = osmason::common::kubernetes::KubeCtlBinary();
    kubectlPath = found.ok() ? found.value() : "";
  }
  return kubectlPath;
}

// With group set, kubeBase adds a folder named after the object, which keeps a pod's entries
// together.
GathererPtr Kube(std::string context, std::string ns, std::string verb, std::string obj,
                 std::vector<std::string> extra = {}, bool group = false) {
  KubeCtl k;
  k.Ctx = std::move(context);
  k.Namespace = std::move(ns);
  k.Verb = std::move(verb);
  k.Obj = std::move(obj);
  k.ExtraArgs = std::move(extra);
  k.GroupByObj = group;
  return std::make_shared<kubeCtlGather>(std::move(k));
}

}  // namespace

void ResetKubeStateForTesting() {
  // Takes both locks in one step, which avoids deadlock, and so waits for a running context check
  // to end.
  std::scoped_lock lock(pathMu, brokenMu);
  kubectlPath.clear();
  broken.clear();
}

std::string kubeCtlGather::String() const {
  return base::Sprintf("kubectl --context %s --namespace %s %s %s", KubeCtl.Ctx, KubeCtl.Namespace, KubeCtl.Verb,
                       KubeCtl.Obj);
}

// Reads the settings on each call, so a changed setting counts at once. A file that is missing or
// does not parse counts as enabled.
bool isKubeEnabled() {
  const std::string path = paths::UserPaths().GroupDir("settings-store.json");
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  base::Error err;
  if (f == nullptr) {
    err = base::PathErrno("open", path, errno);
  } else {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  kuberecords::Settings s;
  if (!err) err = base::json::Unmarshal(text, s);
  if (err) {
    Log().Warn("unable to read kubernetes state from settings-store.json: assuming it is enabled");
    return true;
  }
  return s.KubernetesEnabled;
}

// The first call for a context probes it with "version", and later ones reuse the verdict. The
// lock is held during the probe so that gatherers running together wait for one result: the ten of
// desktopKube can lose about 5 seconds to a hanging cluster, not 50.
bool isKubeContextBroken(const base::Context& ctx, const kubeCtlGather& g) {
  std::lock_guard lock(brokenMu);
  const std::string& name = g.KubeCtl.Ctx;
  if (auto it = broken.find(name); it != broken.end()) return it->second;
  const base::Duration limit = 5s;
  auto [probe, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel release(cancel);
  const std::vector<std::string> args{"--context", name, "version"};
  Log().Info("Executing: ", base::Sprintf("%v", args));
  base::Command c(probe, KubectlPath(), args);
  // Collects both streams only to keep them out of the way; the text is never read.
  std::string sink;
  c.Stdout = base::Stdio::Capture(&sink);
  c.Stderr = base::Stdio::Capture(&sink);
  if (auto err = c.Run()) Log("cmd").Warnln(base::Sprintf("%v", args), err);
  // Judged by whether the probe's context ended, not by the exit status: a kubectl that fails
  // quickly leaves the context usable, since later commands will not stall on it.
  const bool isBroken = probe.IsDone();
  if (isBroken) {
    Log().Warnf("%s (timeout: %s) -> %s", base::Sprintf("%v", args), base::FormatDuration(limit), probe.Err().Message());
  }
  broken[name] = isBroken;
  return isBroken;
}

// Builds the entry name from verb, object, flags and extra arguments. For namespace "default",
// verb "logs", object "po/web", extra "app" and grouping, the folder is "po-web" and the parts
// join to "logs-po/web-app" before noSlash.
std::string kubeBase(const KubeCtl& k) {
  std::vector<std::string> args = k.Flags;
  args.insert(args.end(), k.ExtraArgs.begin(), k.ExtraArgs.end());
  std::vector<std::string> parts;
  if (!k.Verb.empty()) parts.push_back(k.Verb);
  if (!k.Obj.empty()) parts.push_back(k.Obj);
  for (size_t i = 0; i < args.size(); ++i) {
    // Skips the flag and its value, as the namespace is already a folder of the path.
    if (args[i] == "--namespace") {
      ++i;
      continue;
    }
    if (args[i] == "--all-namespaces" || args[i] == "--context") continue;
    parts.push_back(args[i]);
  }
  const std::string folder = k.GroupByObj ? base::ReplaceAll(k.Obj, "/", "-") : "";
  return platform::Join("kube", k.Namespace, folder, noSlash({base::Join(parts, "-")}));
}

// The checks run from cheap to costly: the context probe may take seconds and needs both a path
// and a context name, so it comes last. Each early return leaves the archive untouched.
void kubeCtlGather::Gather(const base::Context& ctx, ArchiveWriter& w) {
  const auto log = Log("kubectl");
  if (!isKubeEnabled()) {
    log.Info("kubernetes is disabled");
    return;
  }
  const std::string path = KubectlPath();
  if (path.empty()) {
    log.Warnln("kubectl not found. Ignoring gatherer:", KubeCtl.Verb, KubeCtl.Obj);
    return;
  }
  if (KubeCtl.Ctx.empty()) {
    log.Warnln("kubernetes context is empty. Ignoring gatherer:", KubeCtl.Verb, KubeCtl.Obj);
    return;
  }
  if (isKubeContextBroken(ctx, *this)) {
    log.Info("kubernetes is broken");
    return;
  }
  cmd(kubeBase(KubeCtl), path, Args()).WithTimeout(5s)->Gather(ctx, w);
}

// Returns standard output split into lines. A failed run gives an empty list, which callers cannot
// tell from a cluster with nothing to list.
std::vector<std::string> kubeList(const std::vector<std::string>& args) {
  if (!isKubeEnabled()) return {};
  const auto log = Log("kubernetes");
  const std::string path = KubectlPath();
  // A cluster that accepts connections and never answers must not stall building the list.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::ScopedCancel release(cancel);
  base::Command c(ctx, path.empty() ? "kubectl" : path, args);
  std::string out, errText;
  c.Stdout = base::Stdio::Capture(&out);
  c.Stderr = base::Stdio::Capture(&errText);
  if (auto err = c.Run()) {
    std::vector<std::string> line{path};
    line.insert(line.end(), args.begin(), args.end());
    log.Warnf("%v: %v", base::Join(line, " "), err);
    if (c.ExitCode() > 0) log.Warn(errText);
    return {};
  }
  // The templates end each name with a newline, so "a\nb\n" splits into "a", "b" and an empty
  // piece, which is dropped below. Output without that final newline is returned whole, with a
  // warning.
  auto pieces = base::Split(out, "\n");
  if (!pieces.empty() && !pieces.back().empty()) {
    log.Warnf("unexpected non-empty element of list: %v", pieces);
    return pieces;
  }
  if (!pieces.empty()) pieces.pop_back();
  return pieces;
}

// The namespace is empty throughout; "--all-namespaces" widens two of the queries, and kubeBase
// leaves it out of their entry names.
Gatherers desktopKube() {
  const std::string c = "norvak-desktop";
  return {Kube(c, "", "version", ""),
          Kube(c, "", "config", "get-contexts"),
          Kube(c, "", "config", "current-context"),
          Kube(c, "", "get", "nodes"),
          Kube(c, "", "get", "namespaces"),
          Kube(c, "", "describe", "nodes"),
          Kube(c, "", "describe", "pods", {"--all-namespaces"}),
          Kube(c, "", "cluster-info", "dump"),
          Kube(c, "", "describe", "services", {"--all-namespaces"}),
          Kube(c, "", "describe", "storageclass,pv,pvc")};
}

// Gives one description plus one log gatherer for each container: a pod with two containers yields
// three.
Gatherers auditPod(const std::string& context, const std::string& ns, const std::string& pod) {
  Gatherers out{Kube(context, ns, "describe", "po/" + pod, {}, true)};
  for (const auto& container :
       kubeList({"--namespace", ns, "get", "po/" + pod, "-o", "go-template={{range .spec.containers}}{{.name}}\n{{end}}"})) {
    out.push_back(Kube(context, ns, "logs", "po/" + pod, {container}, true));
  }
  return out;
}

// Runs kubeList once for the pods and once more for each pod, so building the list takes longer as
// the namespace grows. Two pods with one container each mean three runs and eight gatherers.
Gatherers KubeNamespace(const std::string& context, const std::string& ns) {
  Gatherers out{Kube(context, ns, "describe", "pods"), Kube(context, ns, "describe", "daemonset"),
                Kube(context, ns, "describe", "replicaset"), Kube(context, ns, "describe", "deployments")};
  for (const auto& pod : kubeList({"--namespace", ns, "get", "pods", "-o", "go-template={{range .items}}{{.metadata.name}}\n{{end}}"})) {
    Append(out, auditPod(context, ns, pod));
  }
  return out;
}

}  // namespace norvak::diagkit::gather
