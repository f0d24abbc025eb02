/*
 * Moves a cluster's administrator kubeconfig from a control-plane node into the user's files, and
 * takes it out again. KuboxFromRawKubeadm checks the document and renames its cluster, user and
 * context to one key; Get then encodes it as text, while Export merges it into a single chosen
 * file. RemoveKubox relies on that same key to find the entries later. One table of the three
 * sections drives checking, renaming, merging and removing, which keeps them in step.
 */
#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"
#include "kubeclusters/pkg/cluster/nodeutils/roles.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "kubeclusters/pkg/internal/patch/patch.h"
#include "platform/env.h"

namespace norvak::kubeclusters::pkg::cluster::internal::kubeconfig {
namespace {

namespace kc = kubernetes::kubernetesconfig;

// Ties a kubeconfig section to both of its forms: list and inner are the YAML keys, what is the
// word for error messages, and entries points at the matching map of kc::Config.
struct Kind {
  const char* list;
  const char* inner;
  const char* what;
  std::map<std::string, kc::Entry> kc::Config::*entries;
};
const Kind kKinds[] = {{"clusters", "cluster", "cluster", &kc::Config::Clusters},
                       {"users", "user", "user", &kc::Config::Users},
                       {"contexts", "context", "context", &kc::Config::Contexts}};

size_t countOf(const YAML::Node& doc, const char* list) {
  const YAML::Node l = doc[list];
  return l && l.IsSequence() ? l.size() : 0;
}

// The record holds exactly one cluster, one user and one context.
base::Error checkKubeadm(const YAML::Node& doc) {
  for (const Kind& k : kKinds) {
    const size_t n = countOf(doc, k.list);
    if (n != 1) return errors::Errorf("kubeadm KUBECONFIG should have one %s, but read %d", k.what, n);
  }
  return {};
}

std::string emitted(const YAML::Node& n) {
  YAML::Emitter out;
  out << n;
  return out.c_str();
}

// A failure of the locked update: the lock, or the writing of the file.
base::Error updateError(const base::Error& err) {
  if (kc::IsLocked(err)) return errors::Wrap(err, "failed to lock config file");
  return errors::Wrap(err, "failed to write KUBECONFIG");
}

}  // namespace

std::string KeyForCluster(const std::string& cluster) { return "norvak-" + cluster; }

base::Result<Config> KuboxFromRawKubeadm(const std::string& raw, const std::string& cluster, const std::string& server) {
  YAML::Node doc;
  try {
    doc = YAML::Load(raw);
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  }
  // Must come before checkKubeadm, since yaml-cpp throws when a scalar is subscripted with a key
  // and that call stands outside a try block.
  if (!doc.IsMap()) return errors::New("kubeadm KUBECONFIG is not a mapping");
  if (auto err = checkKubeadm(doc)) return err;
  const std::string key = KeyForCluster(cluster);
  try {
    for (const Kind& k : kKinds) {
      // item is a handle on the node inside doc, so the changes below alter doc itself.
      YAML::Node item = doc[k.list][0];
      if (!item.IsMap()) return errors::Errorf("kubeadm KUBECONFIG's %s is not a mapping", k.what);
      item["name"] = key;
      // A missing or null body becomes an empty map, which gives the assignments after the loop
      // something to write into.
      if (!item[k.inner] || !item[k.inner].IsMap()) item[k.inner] = YAML::Node(YAML::NodeType::Map);
    }
    doc["contexts"][0]["context"]["cluster"] = key;
    doc["contexts"][0]["context"]["user"] = key;
    doc["current-context"] = key;
    // An empty server keeps the address that the raw document already has.
    if (!server.empty()) doc["clusters"][0]["cluster"]["server"] = server;
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  }
  return Config{std::make_shared<YAML::Node>(doc)};
}

base::Result<std::string> Encode(const Config& cfg) {
  std::string text;
  try {
    text = emitted(*cfg.doc);
  } catch (const YAML::Exception& e) {
    return errors::Wrap(errors::New(e.what()), "failed to encode KUBECONFIG");
  }
  auto json = pkg::internal::patch::YAMLToJSON(text);
  if (!json.ok()) return errors::Wrap(json.error(), "failed to normalize KUBECONFIG encoding");
  auto out = pkg::internal::patch::JSONToYAML(*json);
  if (!out.ok()) return errors::Wrap(out.error(), "failed to normalize KUBECONFIG encoding");
  if (*out == "{}\n") return std::string();
  return *out;
}

std::vector<std::string> FilesInUse(const std::string& explicitPath) {
  if (!explicitPath.empty()) return {explicitPath};
  return kc::PathOptionsForHome(platform::Getenv("HOME")).Precedence();
}

// A single file is the target even if it does not exist yet. Of several, the first existing
// regular file wins, else the last one: with a, b and c listed and only b on disk the answer is b,
// and with none on disk it is c.
std::string MergeTarget(const std::vector<std::string>& files) {
  if (files.size() == 1) return files[0];
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return f;
  }
  return files.empty() ? "" : files.back();
}

base::Error WriteMerged(const Config& cfg, const std::string& explicitPath) {
  if (auto err = checkKubeadm(*cfg.doc)) return err;
  const std::string target = MergeTarget(FilesInUse(explicitPath));
  // Both the load and the write are given only the target, so entries of the other files in use
  // are not copied into it.
  const kc::PathOptions one{{target}, target};
  auto existing = kc::LoadStartingConfig(one);
  if (!existing.ok()) return errors::Wrap(existing.error(), "failed to get kubeconfig to merge");
  kc::Config& c = *existing;
  try {
    for (const Kind& k : kKinds) {
      const YAML::Node item = (*cfg.doc)[k.list][0];
      const std::string name = item["name"].as<std::string>("");
      // An entry of the file is replaced where it stands; a new one is appended.
      kc::Entry& e = (c.*k.entries)[name];
      // The clone gives the entry a tree of its own; a plain copy of a YAML node would share its
      // data with cfg.
      e.Body = std::make_shared<YAML::Node>(YAML::Clone(item[k.inner]));
    }
    const YAML::Node current = (*cfg.doc)["current-context"];
    // The merge also switches the file's current context to this cluster, or clears it when cfg
    // names none.
    c.CurrentContext = current && current.IsScalar() ? current.Scalar() : "";
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  }
  if (auto err = kc::ModifyConfig(one, c)) return updateError(err);
  return {};
}

// Goes through all the files in use, since the entries may sit in more than one, and stops at the
// first error, leaving later files unvisited. Erasing a key that is absent does nothing.
base::Error RemoveKubox(const std::string& cluster, const std::string& explicitPath) {
  const std::string key = KeyForCluster(cluster);
  for (const auto& file : FilesInUse(explicitPath)) {
    const kc::PathOptions one{{file}, file};
    auto c = kc::LoadStartingConfig(one);
    if (!c.ok()) return errors::Wrap(c.error(), "failed to read kubeconfig to remove KIND entry");
    for (const Kind& k : kKinds) ((*c).*k.entries).erase(key);
    if (c->CurrentContext == key) c->CurrentContext.clear();
    // Taken under the file's lock even when nothing goes, as every writer of the file does.
    if (auto err = kc::ModifyConfig(one, *c)) return updateError(err);
  }
  return {};
}

namespace {
base::Result<Config> readKubeconfig(providers::Provider& p, const std::string& cluster, bool external) {
  auto all = p.ListNodes(cluster);
  if (!all.ok()) return all.error();
  auto cps = nodeutils::ControlPlaneNodes(*all);
  if (!cps.ok()) return cps.error();
  if (cps->empty()) {
    return errors::Errorf(
        "could not locate any control plane nodes for cluster named '%s'. Use the --name option to select a different cluster",
        cluster);
  }
  exec::Buffer raw;
  auto cat = cps->front()->Command("cat", {"/etc/kubernetes/admin.conf"});
  cat->SetStdout(&raw);
  if (auto err = cat->Run()) return errors::Wrap(err, "failed to get cluster internal kubeconfig");
  // Stays empty unless external is set, so the address in the node's own file is kept; otherwise
  // the provider's endpoint replaces it.
  std::string server;
  if (external) {
    auto endpoint = p.GetAPIServerEndpoint(cluster);
    if (!endpoint.ok()) return endpoint.error();
    server = "https://" + *endpoint;
  }
  return KuboxFromRawKubeadm(raw.String(), cluster, server);
}
}  // namespace

base::Result<std::string> Get(providers::Provider& p, const std::string& cluster, bool external) {
  auto cfg = readKubeconfig(p, cluster, external);
  if (!cfg.ok()) return cfg.error();
  return Encode(*cfg);
}

// The cluster's record is read and checked before WriteMerged runs, so a failed read leaves the
// user's files untouched.
base::Error Export(providers::Provider& p, const std::string& cluster, const std::string& explicitPath, bool external) {
  auto cfg = readKubeconfig(p, cluster, external);
  if (!cfg.ok()) return cfg.error();
  return WriteMerged(*cfg, explicitPath);
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::kubeconfig
