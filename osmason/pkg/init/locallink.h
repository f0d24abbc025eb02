// The local VM's stand-in for the VM's network link: a veth pair of the VM's own network
// namespace whose end "eth0" carries the VM's address, so that what reads eth0 (its MTU, its
// address) finds it. No traffic leaves the VM through it.
#pragma once

#include <string>

#include "base/error.h"

namespace norvak::osmason::init {

// cidr: the VM's internal network (the TunnelryCIDR setting); hosts: the VM's hosts file,
// where the VM's internal names that the host would answer are pinned, since no host-side
// name service serves the local VM.
base::Error StartLocalLink(const std::string& cidr, const std::string& hosts = "/etc/hosts");

}  // namespace norvak::osmason::init
