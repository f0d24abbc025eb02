/*
 * Builds the veth pair, addresses and raises it, then appends the host's name to the hosts file.
 * The first failure ends the start, so the name is written only once the link is up.
 */
#include "osmason/pkg/init/locallink.h"

#include <fstream>

#include "base/format.h"
#include "osmason/pkg/init/metadata/metadata.h"
#include "osmason/pkg/init/network/rtnl.h"

namespace norvak::osmason::init {

base::Error StartLocalLink(const std::string& cidr, const std::string& hosts) {
  auto vm = metadata::HostAddress(cidr, 3), host = metadata::HostAddress(cidr, 254);
  if (!vm) return base::Wrap(vm.error(), "computing the VM's address");
  if (!host) return base::Wrap(host.error(), "computing the host's address");
  auto ip = network::ParseIP(*vm);
  if (!ip) return ip.error();
  auto nl = network::Rtnl::Open();
  if (!nl) return nl.error();
  if (auto err = nl->AddVeth("eth0", "hostlink", -1)) return base::Wrap(err, "adding eth0");
  auto eth0 = network::LinkIndex("eth0"), peer = network::LinkIndex("hostlink");
  if (!eth0) return eth0.error();
  if (!peer) return peer.error();
  if (auto err = nl->AddAddr(*eth0, *ip, 24)) return base::Wrap(err, "adding the address of eth0");
  if (auto err = nl->SetUp(*peer)) return base::Wrap(err, "setting hostlink up");
  if (auto err = nl->SetUp(*eth0)) return base::Wrap(err, "setting eth0 up");
  std::ofstream out(hosts, std::ios::app);
  // The leading newline keeps the entry off a last line that has no line end.
  out << "\n" << *host << " host.norvak.internal\n";
  out.flush();
  // The stream remembers a failed open or write, so one check covers both.
  if (!out) return base::Errorf("adding the host's name to %s failed", hosts);
  return {};
}

}  // namespace norvak::osmason::init
