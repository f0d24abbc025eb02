/*
 * Turns one node's settings into the multi-document YAML that kubeadm reads, and makes the token
 * and certificate pin used for joining. Config works on a copy: it applies the version and
 * rootless rules, calls Derive for the computed fields and then overrides some of them, so that
 * order matters. render writes each document into its own emitter and joins the texts, reporting
 * failure as an empty string that Config turns into an error. AddCACertHash later extends the join
 * document that render laid out.
 */
#include "kubeclusters/pkg/cluster/internal/kubeadm/config.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "kubeclusters/pkg/errors/errors.h"
#include "kubeclusters/pkg/internal/patch/patch.h"
#include "kubeclusters/pkg/internal/version/version.h"

namespace norvak::kubeclusters::pkg::cluster::internal::kubeadm {
namespace {

namespace version = pkg::internal::version;

// An error from Compare also gives false, so a failed comparison counts as not below and callers
// take the branch for newer versions.
bool below(const version::Version& v, const char* text) {
  auto c = v.Compare(text);
  return c.ok() && *c < 0;
}

// Every string value goes through these, so the emitter quotes and escapes it as one scalar.
void str(YAML::Emitter& out, const std::string& key, const std::string& value) {
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}
void bare(YAML::Emitter& out, const std::string& key, const std::string& value) {
  out << YAML::Key << key << YAML::Value << value;
}
void flag(YAML::Emitter& out, const std::string& key, bool value) {
  out << YAML::Key << key << YAML::Value << YAML::TrueFalseBool << value;
}
void number(YAML::Emitter& out, const std::string& key, int64_t value) { out << YAML::Key << key << YAML::Value << value; }

void header(YAML::Emitter& out, const std::string& apiVersion, const std::string& kind) {
  bare(out, "apiVersion", apiVersion);
  bare(out, "kind", kind);
  // Every document is named so that patches can address it; the name is taken out again after.
  out << YAML::Key << "metadata" << YAML::Value << YAML::BeginMap;
  bare(out, "name", "config");
  out << YAML::EndMap;
}

void gates(YAML::Emitter& out, const std::vector<FeatureGate>& gs) {
  // An empty list writes no key at all, while stringMap writes its key even for an empty map.
  if (gs.empty()) return;
  out << YAML::Key << "featureGates" << YAML::Value << YAML::BeginMap;
  for (const auto& g : gs) {
    out << YAML::Key << YAML::DoubleQuoted << g.Name << YAML::Value << YAML::TrueFalseBool << g.Value;
  }
  out << YAML::EndMap;
}

void stringMap(YAML::Emitter& out, const std::string& key, const std::map<std::string, std::string>& m) {
  out << YAML::Key << key << YAML::Value << YAML::BeginMap;
  // Values are double-quoted, so an argument such as "true" or "0%" stays a string, as these maps
  // require.
  for (const auto& [k, v] : m) str(out, k, v);
  out << YAML::EndMap;
}

void phases(YAML::Emitter& out, const std::vector<std::string>& ps) {
  if (ps.empty()) return;
  out << YAML::Key << "skipPhases" << YAML::Value << YAML::BeginSeq;
  for (const auto& p : ps) out << YAML::DoubleQuoted << p;
  out << YAML::EndSeq;
}

void localEndpoint(YAML::Emitter& out, const ConfigData& d) {
  out << YAML::Key << "localAPIEndpoint" << YAML::Value << YAML::BeginMap;
  str(out, "advertiseAddress", d.Derived.AdvertiseAddress);
  number(out, "bindPort", d.APIBindPort);
  out << YAML::EndMap;
}

void nodeRegistration(YAML::Emitter& out, const ConfigData& d) {
  out << YAML::Key << "nodeRegistration" << YAML::Value << YAML::BeginMap;
  str(out, "criSocket", "unix:///run/containerd/containerd.sock");
  stringMap(out, "kubeletExtraArgs",
            {{"node-ip", d.NodeAddress},
             {"provider-id", "kubox://" + d.NodeProvider + "/" + d.ClusterName + "/" + d.NodeName},
             {"node-labels", d.NodeLabels}});
  out << YAML::EndMap;
}

std::string render(const ConfigData& d, const std::string& kubeadmAPI, bool v1beta3) {
  // Emitters are held by pointer because cluster, init and the later references must stay valid
  // while the vector grows.
  std::vector<std::unique_ptr<YAML::Emitter>> docs;
  auto doc = [&]() -> YAML::Emitter& {
    docs.push_back(std::make_unique<YAML::Emitter>());
    *docs.back() << YAML::BeginMap;
    return *docs.back();
  };
  std::map<std::string, std::string> withGates;
  if (!d.Derived.FeatureGatesString.empty()) withGates["feature-gates"] = d.Derived.FeatureGatesString;

  auto& cluster = doc();
  header(cluster, kubeadmAPI, "ClusterConfiguration");
  bare(cluster, "kubernetesVersion", d.KubernetesVersion);
  str(cluster, "clusterName", d.ClusterName);
  if (!d.Derived.KubeadmFeatureGates.empty()) {
    cluster << YAML::Key << "featureGates" << YAML::Value << YAML::BeginMap;
    for (const auto& [k, v] : d.Derived.KubeadmFeatureGates) {
      cluster << YAML::Key << YAML::DoubleQuoted << k << YAML::Value << YAML::TrueFalseBool << v;
    }
    cluster << YAML::EndMap;
  }
  str(cluster, "controlPlaneEndpoint", d.ControlPlaneEndpoint);
  cluster << YAML::Key << "apiServer" << YAML::Value << YAML::BeginMap;
  cluster << YAML::Key << "certSANs" << YAML::Value << YAML::BeginSeq << YAML::DoubleQuoted << "localhost"
          << YAML::DoubleQuoted << d.APIServerAddress << YAML::EndSeq;
  // Each component extends its own copy of the shared gates, so what is added for one does not
  // reach the others.
  auto apiArgs = withGates;
  apiArgs["runtime-config"] = d.Derived.RuntimeConfigString;
  stringMap(cluster, "extraArgs", apiArgs);
  cluster << YAML::EndMap;
  auto cmArgs = withGates;
  cmArgs["enable-hostpath-provisioner"] = "true";
  if (d.Derived.IPv6) cmArgs["bind-address"] = "::";
  cluster << YAML::Key << "controllerManager" << YAML::Value << YAML::BeginMap;
  stringMap(cluster, "extraArgs", cmArgs);
  cluster << YAML::EndMap;
  auto schedArgs = withGates;
  if (d.Derived.IPv6) schedArgs["bind-address"] = "::1";
  cluster << YAML::Key << "scheduler" << YAML::Value << YAML::BeginMap;
  stringMap(cluster, "extraArgs", schedArgs);
  cluster << YAML::EndMap;
  cluster << YAML::Key << "networking" << YAML::Value << YAML::BeginMap;
  str(cluster, "podSubnet", d.PodSubnet);
  str(cluster, "serviceSubnet", d.ServiceSubnet);
  cluster << YAML::EndMap;

  auto& init = doc();
  header(init, kubeadmAPI, "InitConfiguration");
  init << YAML::Key << "bootstrapTokens" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  str(init, "token", d.Token);
  init << YAML::EndMap << YAML::EndSeq;
  localEndpoint(init, d);
  nodeRegistration(init, d);
  // skipPhases is a field of kubeadm's v1beta3 API that v1beta2 does not have, so it is left out
  // there.
  if (v1beta3) phases(init, d.Derived.InitSkipPhases);

  auto& join = doc();
  header(join, kubeadmAPI, "JoinConfiguration");
  // kubeadm joins the node as a control plane when this section is present and as a worker when it
  // is absent.
  if (d.ControlPlane) {
    join << YAML::Key << "controlPlane" << YAML::Value << YAML::BeginMap;
    localEndpoint(join, d);
    join << YAML::EndMap;
  }
  nodeRegistration(join, d);
  // caCertHashes is left out here. AddCACertHash patches it into this bootstrapToken map later, so
  // the nesting must match the path used there.
  join << YAML::Key << "discovery" << YAML::Value << YAML::BeginMap << YAML::Key << "bootstrapToken" << YAML::Value
       << YAML::BeginMap;
  str(join, "apiServerEndpoint", d.ControlPlaneEndpoint);
  str(join, "token", d.Token);
  join << YAML::EndMap << YAML::EndMap;
  if (v1beta3) phases(join, d.Derived.JoinSkipPhases);

  auto& kubelet = doc();
  header(kubelet, "kubelet.config.k8s.io/v1beta1", "KubeletConfiguration");
  bare(kubelet, "cgroupDriver", d.Derived.CgroupDriver);
  bare(kubelet, "cgroupRoot", "/kubelet");
  flag(kubelet, "failSwapOn", false);
  if (d.Derived.IPv6) {
    str(kubelet, "address", "::");
    str(kubelet, "healthzBindAddress", "::");
  }
  // The kubelet never evicts pods or collects images because of disk pressure.
  number(kubelet, "imageGCHighThresholdPercent", 100);
  stringMap(kubelet, "evictionHard", {{"nodefs.available", "0%"}, {"nodefs.inodesFree", "0%"}, {"imagefs.available", "0%"}});
  gates(kubelet, d.Derived.SortedFeatureGates);

  // Derive skips kubeadm's kube-proxy phase for the same mode, "none", so the two tests must
  // change together.
  if (d.KubeProxyMode != "none") {
    auto& proxy = doc();
    header(proxy, "kubeproxy.config.k8s.io/v1alpha1", "KubeProxyConfiguration");
    str(proxy, "mode", d.KubeProxyMode);
    gates(proxy, d.Derived.SortedFeatureGates);
    proxy << YAML::Key << "iptables" << YAML::Value << YAML::BeginMap;
    bare(proxy, "minSyncPeriod", "1s");
    proxy << YAML::EndMap;
    // kube-proxy leaves the host's connection-tracking table size alone.
    proxy << YAML::Key << "conntrack" << YAML::Value << YAML::BeginMap;
    number(proxy, "maxPerCore", 0);
    if (d.KubeProxyMode == "nftables" && !d.RootlessProvider) flag(proxy, "tcpBeLiberal", true);
    if (d.RootlessProvider) {
      bare(proxy, "tcpEstablishedTimeout", "0s");
      bare(proxy, "tcpCloseWaitTimeout", "0s");
    }
    proxy << YAML::EndMap;
  }

  // Starting from this line keeps a good result non-empty, so the empty string can stand for
  // failure alone.
  std::string text = "# config generated by kubox\n";
  for (size_t i = 0; i < docs.size(); ++i) {
    *docs[i] << YAML::EndMap;
    if (!docs[i]->good()) return "";
    if (i > 0) text += "---\n";
    text += docs[i]->c_str();
    text += "\n";
  }
  return text;
}

}  // namespace

// Recomputes the fields that follow from the caller's settings. SortedFeatureGates is cleared and
// the others are assigned, so calling it again does not double any entries. KubeadmFeatureGates is
// not touched here; Config sets it.
void ConfigData::Derive() {
  Derived.CgroupDriver = "systemd";
  // Without a comma, find returns npos and substr keeps the whole address; "a,b" gives "a".
  Derived.AdvertiseAddress = NodeAddress.substr(0, NodeAddress.find(','));
  Derived.IPv6 = IPFamily == "ipv6";
  Derived.SortedFeatureGates.clear();
  std::vector<std::string> gateTexts, runtimeTexts;
  // std::map already walks its keys in byte order.
  for (const auto& [name, value] : FeatureGates) {
    Derived.SortedFeatureGates.push_back({name, value});
    gateTexts.push_back(name + "=" + (value ? "true" : "false"));
  }
  for (const auto& [k, v] : RuntimeConfig) runtimeTexts.push_back(k + "=" + v);
  // Gates B=false and A=true become "A=true,B=false", the form the feature-gates argument takes.
  // No gates give an empty string, and render then leaves the argument out.
  Derived.FeatureGatesString = base::Join(gateTexts, ",");
  Derived.RuntimeConfigString = base::Join(runtimeTexts, ",");
  Derived.JoinSkipPhases = {"preflight"};
  Derived.InitSkipPhases = {"preflight"};
  if (KubeProxyMode == "none") Derived.InitSkipPhases.push_back("addon/kube-proxy");
}

base::Result<std::string> Config(const ConfigData& in) {
  auto ver = version::ParseGeneric(in.KubernetesVersion);
  if (!ver.ok()) return ver.error();
  ConfigData d = in;
  if (d.RootlessProvider) {
    if (below(*ver, "1.22.0")) {
      return errors::Errorf("version %q is not compatible with rootless provider (hint: kubox v0.11.x may work with this version)",
                            ver->String());
    }
    // Set before Derive so that it reaches both the gate list and the argument string; it
    // overrides a false from the caller. Kubernetes has this gate from 1.22 on, hence the refusal
    // of lower versions.
    d.FeatureGates["KubeletInUserNamespace"] = true;
  }
  const bool v1beta3 = !below(*ver, "1.23.0");
  const std::string api = v1beta3 ? "kubeadm.k8s.io/v1beta3" : "kubeadm.k8s.io/v1beta2";
  d.Derive();
  // Holds for 1.20.x alone: 1.19.9 and 1.21.0 both miss it. The gate goes into kubeadm's own
  // featureGates and not into the components' arguments.
  if (!below(*ver, "1.20.0") && below(*ver, "1.21.0")) d.Derived.KubeadmFeatureGates = {{"IPv6DualStack", true}};
  // Must follow Derive, which sets "systemd" unconditionally; 1.23.5 ends with "cgroupfs" and
  // 1.24.0 keeps "systemd".
  if (below(*ver, "1.24.0")) d.Derived.CgroupDriver = "cgroupfs";
  std::string text;
  try {
    text = render(d, api, v1beta3);
  } catch (const YAML::Exception& e) {
    return errors::Wrap(errors::New(e.what()), "error executing config template");
  }
  // The emitter stops at what it cannot write as a scalar.
  if (text.empty()) return errors::Wrap(errors::New("a value cannot be written as YAML"), "error executing config template");
  return text;
}

// Hashes the encoded public-key information and not the whole certificate, so a certificate
// reissued with the same key keeps its pin. The result is "sha256:" and 64 hexadecimal digits.
base::Result<std::string> CACertHash(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return errors::New("failed to parse the certificate authority's certificate");
  // A null der makes OpenSSL allocate the output buffer, which this function then owns. It is
  // freed before the digest's result is tested, so both outcomes release it.
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) return errors::New("failed to encode the certificate authority's public key");
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(n), sum, &len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return errors::New("failed to hash the certificate authority's public key");
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) out += base::Sprintf("%02x", sum[i]);
  return out;
}

base::Result<std::string> AddCACertHash(const std::string& file, const std::string& pin) {
  // The pin is our own "sha256:<hex>", so it needs no escaping inside the patch.
  const std::string op = "[{\"op\": \"add\", \"path\": \"/discovery/bootstrapToken/caCertHashes\", \"value\": [\"" + pin + "\"]}]";
  // A JSON Patch "add" needs its parent to exist, which holds for render's output because it
  // writes discovery.bootstrapToken. If caCertHashes is already there, it is replaced and not
  // extended.
  auto patched = pkg::internal::patch::KubeYAML(file, {}, {{.Kind = "JoinConfiguration", .Patch = op}});
  if (!patched.ok()) return errors::Wrap(patched.error(), "failed to add the certificate authority's pin");
  return *patched;
}

base::Result<std::string> NewToken() {
  const std::string alphabet = TokenAlphabet;
  std::string token;
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
  // character is equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  // 23 is 6 + 1 + 16. One draw of 32 bytes covers the 22 random characters unless more than 10
  // bytes are dropped, and then the loop draws again.
  while (token.size() < 23) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return errors::New("failed to draw a bootstrap token");
    for (unsigned char b : buf) {
      if (token.size() == 23) break;
      if (b >= limit) continue;
      if (token.size() == 6) token += '.';
      token += alphabet[b % alphabet.size()];
    }
  }
  return token;
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::kubeadm
