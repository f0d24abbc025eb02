/*
 * Turns the YAML text of a cluster configuration into typed records, refusing keys it does not
 * know. DecodeStrict parses the text and hands the root to record, which matches each key against
 * a table of field decoders; these call the decode overload for the field's type, and lists, maps
 * and nested records recurse through the same overloads. A path such as Cluster.nodes[0].image
 * grows on the way down for use in error messages. The first error ends decoding and is returned,
 * and exceptions of the YAML library are turned into errors. DecodeTypeMeta reads only kind and
 * apiVersion and ignores other keys.
 */
#include "kubeclusters/pkg/apis/config/v1alpha4/decode.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::kubeclusters::pkg::apis::config::v1alpha4 {
namespace {

using Fail = base::Error;

// The value of a scalar or null node; a mapping or list where a scalar is wanted is an error.
Fail scalar(const YAML::Node& n, const std::string& where, std::string* out) {
  // Null counts as success and leaves *out untouched, so a key without a value keeps the field's
  // default.
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return base::Errorf("%s: expected a scalar value", where);
  *out = n.Scalar();
  return {};
}

// Takes the scalar's text as written, so an unquoted 1.10 stays "1.10" and does not become the
// number 1.1.
Fail decode(const YAML::Node& n, const std::string& where, std::string* out) { return scalar(n, where, out); }

// Only these six spellings are accepted; yes, on or 1 are errors.
Fail decode(const YAML::Node& n, const std::string& where, bool* out) {
  std::string s;
  if (auto err = scalar(n, where, &s)) return err;
  // Needed because scalar reports success for null but leaves s empty, which the comparison below
  // would reject.
  if (n.IsNull()) return {};
  if (s == "true" || s == "True" || s == "TRUE") *out = true;
  else if (s == "false" || s == "False" || s == "FALSE") *out = false;
  else return base::Errorf("%s: cannot decode %q as a boolean", where, s);
  return {};
}

Fail decode(const YAML::Node& n, const std::string& where, int32_t* out) {
  std::string s;
  if (auto err = scalar(n, where, &s)) return err;
  if (n.IsNull()) return {};
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used, 10);
    // stoll stops at the first character it cannot use, so "80x" yields 80 with used = 2 of 3 and
    // is refused here. Parsing into the wider type lets 2147483648 be seen as out of range instead
    // of wrapping.
    if (used != s.size() || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return base::Errorf("%s: cannot decode %q as a 32-bit integer", where, s);
    }
    *out = static_cast<int32_t>(v);
  } catch (const std::exception&) {
    // Reached when there is no leading number at all, as in "abc", or when it exceeds even long
    // long.
    return base::Errorf("%s: cannot decode %q as a 32-bit integer", where, s);
  }
  return {};
}

// These declarations must precede the template bodies. Lookup by argument type does not reach this
// unnamed namespace, so a template sees only the overloads declared before it, and a list of Mount
// would otherwise find no decoder.
template <typename T>
Fail decode(const YAML::Node& n, const std::string& where, std::vector<T>* out);
template <typename V>
Fail decode(const YAML::Node& n, const std::string& where, std::map<std::string, V>* out);
Fail decode(const YAML::Node& n, const std::string& where, Mount* out);
Fail decode(const YAML::Node& n, const std::string& where, PortMapping* out);
Fail decode(const YAML::Node& n, const std::string& where, PatchJSON6902* out);
Fail decode(const YAML::Node& n, const std::string& where, Node* out);
Fail decode(const YAML::Node& n, const std::string& where, Networking* out);

// Keeps null apart from an empty list: null clears the optional, while [] leaves it holding a
// vector with no elements.
Fail decode(const YAML::Node& n, const std::string& where, std::optional<std::vector<std::string>>* out) {
  if (n.IsNull()) {
    out->reset();
    return {};
  }
  std::vector<std::string> v;
  if (auto err = decode(n, where, &v)) return err;
  *out = std::move(v);
  return {};
}

template <typename T>
Fail decode(const YAML::Node& n, const std::string& where, std::vector<T>* out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return base::Errorf("%s: expected a list", where);
  // A list replaces what the target held, and the clearing waits until the node is known to be a
  // list. If an element fails, those before it remain in *out.
  out->clear();
  for (size_t i = 0; i < n.size(); ++i) {
    // Starts from a fresh value each time, so a null element becomes a default item and nothing
    // carries over from the previous one.
    T item{};
    if (auto err = decode(n[i], base::Sprintf("%s[%d]", where, i), &item)) return err;
    out->push_back(std::move(item));
  }
  return {};
}

// Adds to the map without clearing it, and an equal key overwrites the earlier value. A key with a
// null value is still stored, with a default V.
template <typename V>
Fail decode(const YAML::Node& n, const std::string& where, std::map<std::string, V>* out) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return base::Errorf("%s: expected a mapping", where);
  for (const auto& kv : n) {
    std::string key;
    if (auto err = scalar(kv.first, where, &key)) return err;
    V v{};
    if (auto err = decode(kv.second, where + "." + key, &v)) return err;
    (*out)[key] = std::move(v);
  }
  return {};
}

// The fields of one record: each known key decoded into its field, any other key an error.
using Field = std::function<Fail(const YAML::Node&, const std::string&)>;
// Hides the target's type behind one signature, so fields of different types fit in one table; T
// selects the decode overload at compile time. Only the pointer is kept, so the target must
// outlive the returned function.
template <typename T>
Field field(T* target) {
  return [target](const YAML::Node& n, const std::string& where) { return decode(n, where, target); };
}
// Walks the keys present in the document, not the table, so absent fields are never touched and
// keep their defaults. Names match exactly, including case. Fields decoded before an error stay
// set.
Fail record(const YAML::Node& n, const std::string& where, const std::vector<std::pair<const char*, Field>>& fields) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return base::Errorf("%s: expected a mapping", where);
  for (const auto& kv : n) {
    std::string key;
    if (auto err = scalar(kv.first, where, &key)) return err;
    bool known = false;
    for (const auto& [name, f] : fields) {
      if (key != name) continue;
      known = true;
      if (auto err = f(kv.second, where + "." + key)) return err;
    }
    if (!known) return base::Errorf("unknown field %q in %s", key, where);
  }
  return {};
}

Fail decode(const YAML::Node& n, const std::string& where, Mount* m) {
  if (auto err = record(n, where,
                        {{"containerPath", field(&m->ContainerPath)},
                         {"hostPath", field(&m->HostPath)},
                         {"readOnly", field(&m->Readonly)},
                         {"selinuxRelabel", field(&m->SelinuxRelabel)},
                         {"propagation", field(&m->Propagation)}})) {
    return err;
  }
  // Checked after the whole record is read, so an absent propagation passes as empty. The
  // comparison is case-sensitive.
  if (!m->Propagation.empty() && m->Propagation != MountPropagationNone &&
      m->Propagation != MountPropagationHostToContainer && m->Propagation != MountPropagationBidirectional) {
    return base::Errorf("Unknown MountPropagation: %q", m->Propagation);
  }
  return {};
}

Fail decode(const YAML::Node& n, const std::string& where, PortMapping* p) {
  if (auto err = record(n, where,
                        {{"containerPort", field(&p->ContainerPort)},
                         {"hostPort", field(&p->HostPort)},
                         {"listenAddress", field(&p->ListenAddress)},
                         {"protocol", field(&p->Protocol)}})) {
    return err;
  }
  // Upper-cased before the check and stored that way, so "tcp" is accepted and later code sees
  // "TCP".
  p->Protocol = base::ToUpper(p->Protocol);
  if (!p->Protocol.empty() && p->Protocol != PortMappingProtocolTCP && p->Protocol != PortMappingProtocolUDP &&
      p->Protocol != PortMappingProtocolSCTP) {
    return base::Errorf("Unknown PortMappingProtocol: %q", p->Protocol);
  }
  return {};
}

Fail decode(const YAML::Node& n, const std::string& where, PatchJSON6902* p) {
  return record(n, where,
                {{"group", field(&p->Group)},
                 {"version", field(&p->Version)},
                 {"kind", field(&p->Kind)},
                 {"patch", field(&p->Patch)}});
}

// Node here is the configuration record; the parsed input is YAML::Node. The mounts and port
// mappings go through the list template to their own overloads, so a bad protocol in one mapping
// fails the whole node.
Fail decode(const YAML::Node& n, const std::string& where, Node* node) {
  return record(n, where,
                {{"role", field(&node->Role)},
                 {"image", field(&node->Image)},
                 {"labels", field(&node->Labels)},
                 {"extraMounts", field(&node->ExtraMounts)},
                 {"extraPortMappings", field(&node->ExtraPortMappings)},
                 {"kubeadmConfigPatches", field(&node->KubeadmConfigPatches)},
                 {"kubeadmConfigPatchesJSON6902", field(&node->KubeadmConfigPatchesJSON6902)}});
}

Fail decode(const YAML::Node& n, const std::string& where, Networking* net) {
  return record(n, where,
                {{"ipFamily", field(&net->IPFamily)},
                 {"apiServerPort", field(&net->APIServerPort)},
                 {"apiServerAddress", field(&net->APIServerAddress)},
                 {"podSubnet", field(&net->PodSubnet)},
                 {"serviceSubnet", field(&net->ServiceSubnet)},
                 {"disableDefaultCNI", field(&net->DisableDefaultCNI)},
                 {"kubeProxyMode", field(&net->KubeProxyMode)},
                 {"dnsSearch", field(&net->DNSSearch)}});
}

// Moves parse exceptions into the Result, so callers test ok() instead of catching. Empty text
// parses to a null node, not an error.
base::Result<YAML::Node> firstDocument(const std::string& text) {
  try {
    // Load reads the first document only (and the whole list of them is never needed).
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
}

}  // namespace

base::Result<Cluster> DecodeStrict(const std::string& text) {
  auto doc = firstDocument(text);
  if (!doc.ok()) return doc.error();
  Cluster c;
  // The parse is already done, but the YAML library can also throw while nodes are being read.
  try {
    // The table points into the local c, which lives until the call returns. A null document
    // passes and gives a Cluster with its defaults.
    if (auto err = record(*doc, "Cluster",
                          {{"kind", field(&c.TypeMeta.Kind)},
                           {"apiVersion", field(&c.TypeMeta.APIVersion)},
                           {"name", field(&c.Name)},
                           {"nodes", field(&c.Nodes)},
                           {"networking", field(&c.Networking)},
                           {"featureGates", field(&c.FeatureGates)},
                           {"runtimeConfig", field(&c.RuntimeConfig)},
                           {"kubeadmConfigPatches", field(&c.KubeadmConfigPatches)},
                           {"kubeadmConfigPatchesJSON6902", field(&c.KubeadmConfigPatchesJSON6902)},
                           {"containerdConfigPatches", field(&c.ContainerdConfigPatches)},
                           {"containerdConfigPatchesJSON6902", field(&c.ContainerdConfigPatchesJSON6902)}})) {
      return err;
    }
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  return c;
}

// Accepts a document that DecodeStrict would refuse for unknown fields, as long as its root is a
// mapping or null.
base::Result<TypeMeta> DecodeTypeMeta(const std::string& text) {
  auto doc = firstDocument(text);
  if (!doc.ok()) return doc.error();
  TypeMeta t;
  try {
    if (doc->IsNull()) return t;
    if (!doc->IsMap()) return base::Error::New("expected a mapping");
    // The const reference matters: indexing a non-const node with a missing key can add that key,
    // while the const form only looks it up.
    const YAML::Node& d = *doc;
    // A missing key gives an undefined node, which tests false. A key with a null value is
    // defined, goes into scalar and leaves Kind unchanged.
    if (auto k = d["kind"]) {
      if (auto err = scalar(k, "kind", &t.Kind)) return err;
    }
    if (auto v = d["apiVersion"]) {
      if (auto err = scalar(v, "apiVersion", &t.APIVersion)) return err;
    }
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  return t;
}

}  // namespace norvak::kubeclusters::pkg::apis::config::v1alpha4
