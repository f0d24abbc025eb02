/*
 * Turns a container's or swarm service's published ports into lists of forwards or local
 * addresses. For containers the port labels are parsed first, and a scheme label then picks one of
 * two ways to merge them with the engine's data. The first scheme sends traffic to the VM's
 * address and port, the second straight to a container address. Asking for a starting container's
 * addresses reads only what was requested, not the ports the engine chose. A port label that does
 * not parse fails the whole call, while a bad range or port number is logged and only that entry
 * is skipped.
 */
#include "common/pkg/ports/forwards.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/ports/ports.h"
#include "engineclient/nat/nat.h"

namespace norvak::ports {

namespace {

using engineclient::api::types::container::InspectResponse;
using LabelMap = std::map<std::string, std::vector<PortBinding>>;

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("ports"));
  return *log;
}

std::string Endpoint(const std::string& ip, int64_t port) { return JoinHostPort(ip, std::to_string(port)); }

// Used in log messages only, so an empty ID for a container without base data does no harm.
std::string ContainerID(const InspectResponse& c) { return c.ContainerJSONBase ? c.ContainerJSONBase->ID : ""; }

// The pointer reaches into c and must not outlive it. It is null when the config or its labels are
// absent, so callers test it first.
const std::map<std::string, std::string>* LabelsOf(const InspectResponse& c) {
  if (!c.Config || !c.Config->Labels) return nullptr;
  return &*c.Config->Labels;
}

bool SecondScheme(const InspectResponse& c) {
  const auto* labels = LabelsOf(c);
  if (!labels) return false;
  auto it = labels->find(std::string(kPortsSchemeLabel));
  // Only the exact value "v2" selects the second scheme; a missing label or another value means
  // the first.
  return it != labels->end() && it->second == "v2";
}

base::Result<LabelMap> ParseHostPBs(const InspectResponse& c) {
  LabelMap out;
  const auto* labels = LabelsOf(c);
  if (!labels) return out;
  for (const auto& [k, v] : *labels) {
    if (!k.starts_with(kPortsLabelPrefix)) continue;
    auto parsed = ParsePortAnnotation(v);
    if (!parsed.ok()) return parsed.error();
    // What follows the prefix becomes the map key. It has to be spelled like the engine's port
    // key, because callers look it up with key.str().
    out[k.substr(kPortsLabelPrefix.size())] = std::move(*parsed);
  }
  return out;
}

std::string Proto(const std::string& key) { return engineclient::nat::SplitProtoPort(key).first; }
std::string PortPart(const std::string& key) { return engineclient::nat::SplitProtoPort(key).second; }

std::optional<std::pair<int, int>> Range(const std::string& host_port, const std::string& id) {
  auto r = engineclient::nat::ParsePortRangeToInt(host_port);
  if (!r.ok()) {
    Log().Warnf("unable to parse port range %s of container ID %s", host_port, id);
    return std::nullopt;
  }
  return *r;
}

// A port number 0..65535 written in decimal.
std::optional<int64_t> PortNumber(const std::string& text) {
  // The length limit keeps std::stoll from overflowing. "65536" still gets through here and is
  // turned down by the comparison below, while "000080" is refused for its six characters.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int64_t n = std::stoll(text);
  if (n > 65535) return std::nullopt;
  return n;
}

// The container address a host address is forwarded to: same family first.
std::optional<std::string> ChooseAddr(const std::optional<IPAddr>& host, const std::optional<std::string>& v4,
                                      const std::optional<std::string>& v6) {
  if (!host) return std::nullopt;
  // The other family is a fallback: an IPv4 host address with only v6 known is forwarded to v6.
  // With neither known the result is empty.
  if (host->v4) return v4 ? v4 : v6;
  return v6 ? v6 : v4;
}

// Works in two passes over one table of engine ports: labelled keys take ports out of it first,
// then the keys no label named are forwarded as the engine reported them.
std::vector<PortForward> SecondSchemeForwards(const InspectResponse& c, const LabelMap& labels,
                                              const std::optional<std::string>& v4,
                                              const std::optional<std::string>& v6) {
  const std::string id = ContainerID(c);
  // Port key -> host address text -> the VM ports the engine chose there, in order.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> vm;
  if (c.NetworkSettings && c.NetworkSettings->Ports) {
    for (const auto& [key, bindings] : *c.NetworkSettings->Ports)
      for (const auto& b : bindings) vm[key.str()][b.HostIP].push_back(b.HostPort);
  }
  std::vector<PortForward> out;
  auto emit = [&](const std::string& key, const std::optional<IPAddr>& host, int lo, int hi, const char* bad_port) {
    auto target = ChooseAddr(host, v4, v6);
    // An address that did not parse also ends here, since ChooseAddr gives nothing for it. That
    // makes the later uses of host-> valid.
    if (!target) {
      Log().Warnf("skipping port binding: no suitable container IP found");
      return;
    }
    auto port = PortNumber(PortPart(key));
    if (!port) {
      Log().Warnf(bad_port, PortPart(key));
      return;
    }
    // Every host port in the range goes to the one container port: 8000 to 8002 on key 80/tcp
    // gives three forwards, all to port 80.
    for (int p = lo; p <= hi; p++)
      out.push_back({Proto(key) == "tcp", p, *port, host->text, *target, host->v4 ? "IPv4-only" : "IPv6-only"});
  };
  for (const auto& [key, bindings] : labels) {
    for (const auto& l : bindings) {
      auto range = Range(l.HostPort, id);
      if (!range) continue;
      std::vector<std::optional<IPAddr>> candidates;
      if (l.HostIP.empty()) {
        // A label without an address stands for both wildcards, so it can give one forward per
        // family.
        candidates = {ParseIP("0.0.0.0"), ParseIP("::")};
      } else {
        candidates = {ParseIP(l.HostIP)};
      }
      for (const auto& h : candidates) {
        if (h) {
          // The match is on text: an engine port is found only if its HostIP was written exactly
          // as h->text.
          auto& list = vm[key][h->text];
          if (!list.empty()) {
            // Copied before the slot is overwritten. With 5001, 5002, 5003 in the list, three
            // bindings on this address take 5001, then 5003, then 5002.
            std::string first = list.front();
            // The last entry takes the used one's place.
            list.front() = list.back();
            list.pop_back();
            auto n = PortNumber(first);
            if (!n) {
              Log().Warnf("unable to parse VM PB port %s for container ID %s", first, id);
              continue;
            }
            // The engine's port replaces the label's range as the local port. The label's own
            // range serves when the engine listed none for this address.
            range = std::pair<int, int>(static_cast<int>(*n), static_cast<int>(*n));
          }
        }
        emit(key, h, range->first, range->second, "invalid VM port %q");
      }
    }
    // Drops the ports the labels left unused and the empty lists the lookup created, so the pass
    // below does not forward this key again.
    vm.erase(key);
  }
  for (const auto& [key, by_host] : vm) {
    for (const auto& [host_text, vm_ports] : by_host) {
      auto h = ParseIP(host_text);
      for (const auto& v : vm_ports) {
        auto n = PortNumber(v);
        if (!n) {
          Log().Warnf("invalid VM port %q", v);
          continue;
        }
        emit(key, h, static_cast<int>(*n), static_cast<int>(*n), "invalid container port %q");
      }
    }
  }
  return out;
}

}  // namespace

const base::Error ErrSwarmServiceTask = base::Error::New("container is a swarm service task");

std::string PortForward::String() const {
  return base::Sprintf("%s %s -> %s", TCP ? "TCP" : "UDP", Endpoint(LocalAddress, LocalPort),
                       Endpoint(RemoteAddress, RemotePort));
}

std::string Address::String() const { return std::string(TCP ? "TCP " : "UDP ") + Endpoint(IP, Port); }

base::Result<std::vector<PortForward>> PortForwardOfContainer(const InspectResponse& c,
                                                             const std::optional<std::string>& ipv4,
                                                             const std::optional<std::string>& ipv6,
                                                             const std::string& vm_address) {
  // Tested before the labels are parsed, so a task is reported as one even when its port labels
  // are malformed.
  if (const auto* labels = LabelsOf(c); labels && labels->contains("com.norvak.swarm.service.id"))
    return ErrSwarmServiceTask;
  auto labels = ParseHostPBs(c);
  if (!labels.ok()) return labels.error();
  if (SecondScheme(c)) return SecondSchemeForwards(c, *labels, ipv4, ipv6);
  std::vector<PortForward> out;
  if (!c.NetworkSettings || !c.NetworkSettings->Ports) return out;
  const std::string id = ContainerID(c);
  for (const auto& [key, bindings] : *c.NetworkSettings->Ports) {
    const bool tcp = key.Proto() == "tcp";
    for (const auto& b : bindings) {
      // Wildcard bindings are reached through the VM's address. It goes through the same IPv4 test
      // below, so an IPv6 vm_address leaves them without forwards.
      std::string remote = b.HostIP.empty() || b.HostIP == "0.0.0.0" ? vm_address : b.HostIP;
      auto ip = ParseIP(remote);
      // Bindings on IPv6 addresses are not forwarded in this scheme.
      if (!ip || !ip->v4) continue;
      auto vm_range = Range(b.HostPort, id);
      if (!vm_range) continue;
      auto label = labels->find(key.str());
      // The label supplies the local side, the engine the remote one. With label port 8080 and
      // engine port 32768 the forward runs from 8080 to 32768; without a label it would be 32768
      // on both sides.
      if (label != labels->end()) {
        for (const auto& l : label->second) {
          auto local = Range(l.HostPort, id);
          if (!local) continue;
          for (int p = local->first; p <= local->second; p++)
            out.push_back({tcp, p, vm_range->first, l.HostIP, remote, ""});
        }
        continue;
      }
      for (int p = vm_range->first; p <= vm_range->second; p++)
        out.push_back({tcp, p, p, b.HostIP, remote, "Dual-stack"});
    }
  }
  return out;
}

// The published port is used on both ends, from the wildcard address here to the node's address. A
// service without an endpoint spec has no forwards.
std::vector<PortForward> PortForwardOfService(const engineclient::api::types::swarm::Service& s,
                                              const engineclient::api::types::swarm::Node& node) {
  std::vector<PortForward> out;
  if (!s.Spec.EndpointSpec) return out;
  for (const auto& p : s.Spec.EndpointSpec->Ports) {
    out.push_back({.TCP = p.Protocol == "tcp",
                   .LocalPort = p.PublishedPort,
                   .RemotePort = p.PublishedPort,
                   .LocalAddress = "0.0.0.0",
                   .RemoteAddress = node.Status.Addr});
  }
  return out;
}

base::Result<std::vector<Address>> LocalAddressesOfStartingContainer(const InspectResponse& c) {
  auto labels = ParseHostPBs(c);
  if (!labels.ok()) return labels.error();
  const std::string id = ContainerID(c);
  std::vector<Address> out;
  if (SecondScheme(c)) {
    // In this scheme the labels alone decide; the bindings in the host config are not read.
    for (const auto& [key, bindings] : *labels) {
      const bool tcp = Proto(key) == "tcp";
      if (Proto(key).empty()) {
        Log().Warnf("invalid port spec %s on container ID %s", key, id);
        continue;
      }
      for (const auto& l : bindings) {
        auto range = Range(l.HostPort, id);
        if (!range) continue;
        std::vector<std::pair<std::string, std::string>> addrs;
        if (l.HostIP.empty()) {
          addrs = {{"0.0.0.0", "IPv4-only"}, {"::", "IPv6-only"}};
        } else {
          auto ip = ParseIP(l.HostIP);
          addrs = {{l.HostIP, ip && ip->v4 ? "IPv4-only" : "IPv6-only"}};
        }
        for (const auto& [ip, mode] : addrs)
          for (int p = range->first; p <= range->second; p++) out.push_back({tcp, ip, p, mode});
      }
    }
    return out;
  }
  if (!c.NetworkSettings) return out;
  const auto* hc = c.ContainerJSONBase && c.ContainerJSONBase->HostConfig ? &*c.ContainerJSONBase->HostConfig : nullptr;
  if (!hc || !hc->PortBindings) return out;
  // Only keys requested in the host config are listed, so a label for another key adds nothing
  // here.
  for (const auto& [key, requested] : *hc->PortBindings) {
    std::vector<PortBinding> bindings;
    if (auto l = labels->find(key.str()); l != labels->end()) {
      // The label's bindings replace the requested ones for this key; the two are not merged.
      bindings = l->second;
    } else {
      for (const auto& b : requested) bindings.push_back({b.HostIP, b.HostPort});
    }
    for (const auto& b : bindings) {
      auto range = Range(b.HostPort, id);
      if (!range) continue;
      for (int p = range->first; p <= range->second; p++)
        out.push_back({key.Proto() == "tcp", b.HostIP.empty() ? "0.0.0.0" : b.HostIP, p, "Dual-stack"});
    }
  }
  return out;
}

}  // namespace norvak::ports
