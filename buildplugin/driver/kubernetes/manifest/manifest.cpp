/*
 * Turns a node's options into the JSON of its Deployment and ConfigMaps, without contacting a
 * cluster. NewDeployment gathers the labels and annotations first, groups the configuration files
 * by folder, fills a container and a pod spec, and copies both into the Deployment; the steps
 * after that edit the copy in place. The rootless rewrite is one of these, so it undoes settings
 * the privileged form has already made. A reserved key or a malformed quantity ends the build with
 * an error and no objects.
 */
#include "buildplugin/driver/kubernetes/manifest/manifest.h"

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "buildplugin/util/platformutil/platformutil.h"
#include "common/pkg/kubernetes/client/client.h"

namespace norvak::buildplugin::driver::kubernetes::manifest {

namespace {

using base::json::Any;

// The AppArmor annotation key in toRootless spells this name out after its slash, because
// Kubernetes reads the container's name there. Change both together.
constexpr const char* kContainerName = "craftmilld";
constexpr const char* kConfigDir = "/etc/craftmill";
constexpr const char* kRootlessStateDir = "/home/user/.local/share/craftmill";

Any stringMap(const std::map<std::string, std::string>& m) {
  Any o = Any::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// The rootless form of a built Deployment, on its pod template's first container.
base::Error toRootless(Any& d) {
  Any& c = d["spec"]["template"]["spec"]["containers"][0];
  // Appended, so the caller's own flags stay in front.
  c["args"].push_back("--oci-worker-no-process-sandbox");
  // The assignment replaces the whole object, so the privileged flag set by NewDeployment goes
  // away instead of staying beside the seccomp profile.
  c["securityContext"] = Any{{"seccompProfile", {{"type", "Unconfined"}}}};
  Any& meta = d["spec"]["template"]["metadata"];
  if (!meta.contains("annotations")) meta["annotations"] = Any::object();
  meta["annotations"]["container.apparmor.security.beta.kubernetes.io/craftmilld"] = "unconfined";
  c["volumeMounts"].push_back(Any{{"name", kContainerName}, {"mountPath", kRootlessStateDir}});
  // The volume needs the same name as the mount above. It cannot clash with the configuration
  // volumes, which are named config or config-N. An emptyDir lives as long as its pod, so this
  // state does not outlive the pod.
  d["spec"]["template"]["spec"]["volumes"].push_back(Any{{"name", kContainerName}, {"emptyDir", Any::object()}});
  return {};
}

}  // namespace

base::Error ErrReservedAnnotationPlatform() {
  return base::Errorf("the annotation %q is reserved and cannot be customized", AnnotationPlatform);
}

base::Error ErrReservedLabelApp() { return base::Errorf("the label %q is reserved and cannot be customized", LabelApp); }

// Groups the files by the text before the last slash. The map is walked in path order, so
// certs/reg/ca.pem makes config-1 before craftmilld.toml makes config; only folders below the top
// use up a number. Adding a folder that sorts earlier shifts the numbers of those after it.
std::vector<config> splitConfigFiles(const std::map<std::string, std::vector<uint8_t>>& m) {
  std::vector<config> out;
  // Holds positions in out, not pointers, since out may reallocate as it grows. The lookup is
  // needed because a folder's files need not be neighbours: a/b, a/c/d, a/e returns to folder a
  // after a/c.
  std::map<std::string, size_t> byFolder;
  int counter = 0;
  for (const auto& [path, content] : m) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    auto it = byFolder.find(dir);
    if (it == byFolder.end()) {
      const std::string name = dir == "." ? "config" : "config-" + std::to_string(++counter);
      it = byFolder.emplace(dir, out.size()).first;
      out.push_back({name, dir, {}});
    }
    out[it->second].files[file] = std::string(content.begin(), content.end());
  }
  return out;
}

base::Result<Manifests> NewDeployment(const DeploymentOpt& opt) {
  std::map<std::string, std::string> labels{{LabelApp, opt.Name}};
  std::map<std::string, std::string> annotations;
  if (!opt.Platforms.empty()) annotations[AnnotationPlatform] = base::Join(util::platformutil::Format(opt.Platforms), ",");
  for (const auto& [k, v] : opt.CustomAnnotations) {
    // The key alone is refused, even when the custom value equals the one set here.
    if (k == AnnotationPlatform) return ErrReservedAnnotationPlatform();
    annotations[k] = v;
  }
  for (const auto& [k, v] : opt.CustomLabels) {
    if (k == LabelApp) return ErrReservedLabelApp();
    labels[k] = v;
  }
  // Reads labels and annotations by reference, so it may be called only once both are complete. An
  // empty namespace or annotation set leaves its member out altogether.
  auto meta = [&](const std::string& name, bool withLabels) {
    Any m{{"name", name}};
    if (!opt.Namespace.empty()) m["namespace"] = opt.Namespace;
    if (withLabels) m["labels"] = stringMap(labels);
    if (!annotations.empty()) m["annotations"] = stringMap(annotations);
    return m;
  };
  Any args = Any::array();
  for (const auto& f : opt.CraftmillFlags) args.push_back(f);
  // The default, privileged form; toRootless later swaps the security context. The empty arrays
  // and the empty resources object are there for later steps to fill.
  Any container{{"name", kContainerName},
                {"image", opt.Image},
                {"args", args},
                {"resources", Any::object()},
                {"readinessProbe", {{"exec", {{"command", Any::array({"mortise", "debug", "workers"})}}}}},
                {"securityContext", {{"privileged", true}}},
                {"volumeMounts", Any::array()}};
  Any podMeta{{"labels", stringMap(labels)}};
  if (!annotations.empty()) podMeta["annotations"] = stringMap(annotations);
  Any podSpec{{"containers", Any::array()}, {"volumes", Any::array()}};
  if (!opt.ServiceAccountName.empty()) podSpec["serviceAccountName"] = opt.ServiceAccountName;
  if (!opt.SchedulerName.empty()) podSpec["schedulerName"] = opt.SchedulerName;

  Manifests out;
  // For node n, the folder certs/reg becomes ConfigMap n-config-1, volume config-1 and mount path
  // /etc/craftmill/certs/reg. The volume name ties mount to volume, and the prefixed name ties
  // volume to ConfigMap.
  for (const auto& cfg : splitConfigFiles(opt.ConfigFiles)) {
    auto cm = std::make_shared<Any>(Any{{"kind", "ConfigMap"}, {"apiVersion", "v1"},
                                        {"metadata", meta(opt.Name + "-" + cfg.name, false)}, {"data", stringMap(cfg.files)}});
    out.ConfigMaps.push_back(cm);
    podSpec["volumes"].push_back(Any{{"name", cfg.name}, {"configMap", {{"name", opt.Name + "-" + cfg.name}}}});
    container["volumeMounts"].push_back(
        Any{{"name", cfg.name}, {"mountPath", cfg.path == "." ? std::string(kConfigDir) : std::string(kConfigDir) + "/" + cfg.path}});
  }
  // The container is moved away here, so its mounts had to be added before; from now on it is
  // reached through the pod spec.
  podSpec["containers"].push_back(std::move(container));
  // Kubernetes runs init containers to completion before it starts the engine's container. The
  // rootless step leaves this one privileged, as it rewrites containers[0] alone.
  if (opt.Qemu.Install) {
    podSpec["initContainers"] = Any::array({Any{{"name", "qemu"},
                                                 {"image", opt.Qemu.Image},
                                                 {"args", Any::array({"--install", "all"})},
                                                 {"securityContext", {{"privileged", true}}}}});
  }
  // The selector and the pod template take the same label set, custom labels included, as
  // Kubernetes rejects a Deployment whose selector does not match its own template.
  auto d = std::make_shared<Any>(Any{{"kind", "Deployment"},
                                     {"apiVersion", "apps/v1"},
                                     {"metadata", meta(opt.Name, true)},
                                     {"spec",
                                      {{"replicas", opt.Replicas},
                                       {"selector", {{"matchLabels", stringMap(labels)}}},
                                       {"template", {{"metadata", podMeta}, {"spec", podSpec}}}}}});
  if (opt.Rootless) {
    if (auto err = toRootless(*d)) return err;
    // The annotation set is shared: what the rootless step adds shows on every object.
    const Any& added = (*d)["spec"]["template"]["metadata"]["annotations"];
    (*d)["metadata"]["annotations"] = added;
    // Plain assignment loses nothing, because the template's set began as a copy of the common
    // annotations.
    for (auto& cm : out.ConfigMaps) (*cm)["metadata"]["annotations"] = added;
  }
  // podSpec was copied into the Deployment, so changes to the local variable would no longer show.
  Any& spec = (*d)["spec"]["template"]["spec"];
  if (!opt.NodeSelector.empty()) spec["nodeSelector"] = stringMap(opt.NodeSelector);
  if (!opt.Tolerations.empty()) {
    Any ts = Any::array();
    for (const auto& t : opt.Tolerations) {
      Any o = Any::object();
      if (!t.Key.empty()) o["key"] = t.Key;
      if (!t.Operator.empty()) o["operator"] = t.Operator;
      if (!t.Value.empty()) o["value"] = t.Value;
      if (!t.Effect.empty()) o["effect"] = t.Effect;
      // Tests presence, not value: zero seconds is written out, while an unset limit is omitted.
      if (t.TolerationSeconds) o["tolerationSeconds"] = *t.TolerationSeconds;
      ts.push_back(std::move(o));
    }
    spec["tolerations"] = std::move(ts);
  }
  Any& resources = spec["containers"][0]["resources"];
  const std::pair<const char*, const std::string*> quantities[] = {
      {"requests/cpu", &opt.RequestsCPU}, {"requests/memory", &opt.RequestsMemory},
      {"requests/ephemeral-storage", &opt.RequestsEphemeralStorage}, {"limits/cpu", &opt.LimitsCPU},
      {"limits/memory", &opt.LimitsMemory}, {"limits/ephemeral-storage", &opt.LimitsEphemeralStorage}};
  // The part before the slash picks requests or limits and the rest names the resource:
  // requests/cpu lands in resources.requests.cpu. Parsing serves as a check; the caller's text is
  // stored unchanged, and an empty value adds no key.
  for (const auto& [where, value] : quantities) {
    if (value->empty()) continue;
    if (auto err = norvak::kubernetes::client::ParseQuantity(*value)) return err;
    const std::string w = where;
    const auto slash = w.find('/');
    resources[w.substr(0, slash)][w.substr(slash + 1)] = *value;
  }
  out.Deployment = d;
  return out;
}

}  // namespace norvak::buildplugin::driver::kubernetes::manifest
