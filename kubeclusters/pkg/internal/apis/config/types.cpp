/*
 * Converts the public configuration to the internal one, fills in its defaults and validates it.
 * Validation gathers the problems of the cluster and of each node into one aggregate, so a user
 * sees several mistakes at once. The address helpers parse text into one 16-byte form, on which
 * the subnet checks, the port mapping check and the public IP and CIDR queries rest.
 */
#include "kubeclusters/pkg/internal/apis/config/types.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <set>

#include "base/format.h"
#include "base/regex.h"
#include "base/strings.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::internal::apis::config {
namespace {

// Also quoted in the error for a bad name, so the message follows the pattern.
const char* kNamePattern = "^[a-z0-9.-]+$";
const base::Regexp& nameRe() {
  // Compiled at the first use and then shared.
  static const base::Regexp re = base::Regexp::MustCompile(kNamePattern);
  return re;
}

// An address of either family; v4 is set for IPv4 and IPv4-mapped IPv6 addresses.
struct IP {
  bool ok = false;
  bool v4 = false;
  // IPv4 is held in its mapped form: ten zero bytes, two of 0xff, then the four address bytes.
  // Hence the offset of 12 when it is printed.
  unsigned char bytes[16] = {};
  std::string String() const {
    if (!ok) return "<nil>";
    char buf[INET6_ADDRSTRLEN];
    if (v4) return inet_ntop(AF_INET, bytes + 12, buf, sizeof buf) ? buf : "<nil>";
    return inet_ntop(AF_INET6, bytes, buf, sizeof buf) ? buf : "<nil>";
  }
};

IP parseIP(const std::string& s) {
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.ok = ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes + 12, &a4, 4);
    return ip;
  }
  // bytes has a meaning only when ok is set; after a failed parse it must not be used.
  if (s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.ok = true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes, mapped, 12) == 0;
  }
  return ip;
}

// Gives the address part only. The prefix length is checked and then dropped, and bits beyond it
// are neither cleared nor refused.
base::Result<IP> parseCIDR(const std::string& s) {
  const auto slash = s.find('/');
  const base::Error bad = base::Errorf("invalid CIDR address: %s", s);
  if (slash == std::string::npos) return bad;
  IP ip = parseIP(s.substr(0, slash));
  const std::string len = s.substr(slash + 1);
  // At most three digits reach stoi, so it can neither throw nor overflow; a sign or a second
  // slash is refused here too.
  if (!ip.ok || len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) return bad;
  const int bits = std::stoi(len);
  const bool literalV4 = s.substr(0, slash).find(':') == std::string::npos;
  if (bits > (literalV4 ? 32 : 128)) return bad;
  return ip;
}

base::Error validatePort(int32_t port) {
  // -1 and 0 pass; the check for duplicate mappings skips host ports with these values.
  if (port < -1 || port > 65535) return errors::Errorf("invalid port number: %d", port);
  return {};
}

// Checks a comma-separated list against the family. With an unknown family only the parsing and
// the single-CIDR rule apply, and Validate reports the family itself.
base::Error validateSubnets(const std::string& subnets, const std::string& family) {
  std::vector<IP> cidrs;
  for (const auto& piece : base::Split(subnets, ",")) {
    auto ip = parseCIDR(piece);
    if (!ip.ok()) return errors::Errorf("failed to parse cidr value:%q with error: %v", piece, ip.error());
    cidrs.push_back(*ip);
  }
  auto one = [](const char* msg) { return errors::NewAggregate({errors::New(msg)}); };
  if (cidrs.empty()) return one("no subnets defined");
  if (family == DualStackFamily) {
    const char* msg = "expected one (IPv4 or IPv6) CIDR or two CIDRs from each family for dual-stack networking";
    if (cidrs.size() > 2) return one(msg);
    if (cidrs.size() == 2 && cidrs[0].v4 == cidrs[1].v4) return one(msg);
    return {};
  }
  if (cidrs.size() > 1) return one("only one CIDR allowed for single-stack networking");
  if (family == IPv4Family && !cidrs[0].v4) return one("expected IPv4 CIDR for IPv4 family");
  if (family == IPv6Family && cidrs[0].v4) return one("expected IPv6 CIDR for IPv6 family");
  return {};
}

base::Error validatePortMappings(const std::vector<PortMapping>& mappings) {
  std::map<std::string, std::set<std::string>> taken;
  for (const auto& m : mappings) {
    if (m.HostPort == -1 || m.HostPort == 0) continue;
    std::string addr = parseIP(m.ListenAddress).String();
    // The protocol is part of the key, so TCP and UDP may share a port number.
    const std::string key = base::Sprintf("%d/%s", m.HostPort, m.Protocol);
    const base::Error dup = errors::Errorf("%s: %s:%s",
                                           "port mapping with same listen address, port and protocol already configured",
                                           addr, key);
    // Both wildcards count as one. The error was built before this line so that it names the
    // address before folding.
    if (addr == "::") addr = "0.0.0.0";
    auto it = taken.find(key);
    if (it != taken.end()) {
      const auto& set = it->second;
      if ((addr == "0.0.0.0" && !set.empty()) || set.count(addr) || set.count("0.0.0.0")) return dup;
    } else {
      it = taken.emplace(key, std::set<std::string>{}).first;
    }
    it->second.insert(addr);
  }
  return {};
}

}  // namespace

Cluster Convertv1alpha4(const v1alpha4::Cluster& in) {
  return Cluster{
      .Name = in.Name,
      .Nodes = in.Nodes,
      .Networking = in.Networking,
      .FeatureGates = in.FeatureGates,
      .RuntimeConfig = in.RuntimeConfig,
      .KubeadmConfigPatches = in.KubeadmConfigPatches,
      .KubeadmConfigPatchesJSON6902 = in.KubeadmConfigPatchesJSON6902,
      .ContainerdConfigPatches = in.ContainerdConfigPatches,
      .ContainerdConfigPatchesJSON6902 = in.ContainerdConfigPatchesJSON6902,
  };
}

void SetDefaultsCluster(Cluster& c) {
  // The public defaults leave the name empty, so it is filled in here.
  if (c.Name.empty()) c.Name = DefaultClusterName;
  v1alpha4::setDefaultsClusterFields(c);
}

// Problems are collected, not returned at the first. Callers depend on an empty list making no
// error.
base::Error Validate(const Node& n) {
  std::vector<base::Error> errs;
  if (n.Role != ControlPlaneRole && n.Role != WorkerRole) errs.push_back(errors::Errorf("%q is not a valid node role", n.Role));
  if (n.Image.empty()) errs.push_back(errors::New("image is a required field"));
  for (const auto& m : n.ExtraPortMappings) {
    if (auto err = validatePort(m.HostPort)) errs.push_back(errors::Wrap(err, "invalid hostPort"));
    if (auto err = validatePort(m.ContainerPort)) errs.push_back(errors::Wrap(err, "invalid containerPort"));
  }
  if (auto err = validatePortMappings(n.ExtraPortMappings)) errs.push_back(errors::Wrap(err, "invalid portMapping"));
  return errors::NewAggregate(std::move(errs));
}

base::Error Validate(const Cluster& c) {
  std::vector<base::Error> errs;
  if (!nameRe().MatchString(c.Name)) {
    errs.push_back(errors::Errorf("'%s' is not a valid cluster name, cluster names must match `%s`", c.Name, kNamePattern));
  }
  const auto& net = c.Networking;
  if (auto err = validatePort(net.APIServerPort)) errs.push_back(errors::Wrap(err, "invalid apiServerPort"));
  if (net.IPFamily != IPv4Family && net.IPFamily != IPv6Family && net.IPFamily != DualStackFamily) {
    errs.push_back(errors::Errorf("invalid ipFamily: %s", net.IPFamily));
  }
  // Pod and service subnets are checked separately against the same family; overlap between them
  // is not tested.
  if (auto err = validateSubnets(net.PodSubnet, net.IPFamily)) errs.push_back(errors::Errorf("invalid pod subnet %v", err));
  if (auto err = validateSubnets(net.ServiceSubnet, net.IPFamily)) {
    errs.push_back(errors::Errorf("invalid service subnet %v", err));
  }
  const std::string mode = net.KubeProxyMode;
  if (mode != "iptables" && mode != "ipvs" && mode != "none" && mode != "nftables") {
    errs.push_back(errors::Errorf("invalid kubeProxyMode: %s", mode));
  }
  int controlPlanes = 0;
  for (size_t i = 0; i < c.Nodes.size(); ++i) {
    if (c.Nodes[i].Role == ControlPlaneRole) ++controlPlanes;
    // The index in the message counts from 0, in the order of the configuration.
    if (auto err = Validate(c.Nodes[i])) errs.push_back(errors::Errorf("invalid configuration for node %d: %v", i, err));
  }
  if (controlPlanes < 1) errs.push_back(errors::Errorf("must have at least one %s node", ControlPlaneRole));
  return errors::NewAggregate(std::move(errs));
}

bool ClusterHasIPv6(const Cluster& c) {
  return c.Networking.IPFamily == IPv6Family || c.Networking.IPFamily == DualStackFamily;
}

bool ClusterHasImplicitLoadBalancer(const Cluster& c) {
  int n = 0;
  for (const auto& node : c.Nodes) n += node.Role == ControlPlaneRole;
  // One control-plane node gives false, two or more give true; workers do not count.
  return n > 1;
}

bool IsIP(const std::string& s) { return parseIP(s).ok; }

base::Result<bool> CIDRIsIPv4(const std::string& cidr) {
  auto ip = parseCIDR(cidr);
  if (!ip.ok()) return ip.error();
  // Mapped IPv6 ranges count as IPv4 too, and text that is no CIDR gives an error, not false.
  return ip->v4;
}

}  // namespace norvak::kubeclusters::pkg::internal::apis::config
