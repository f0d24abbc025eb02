// init's "UDPv6 checksum" task: the program that fills in the UDP checksum of IPv6 packets
// arriving on eth0, whose TAP device leaves checksums to the receiver.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "platform/ebpf/ebpf.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::udpv6csum {

struct Options {
  platform::ebpf::Loader* loader = nullptr;    // the process's by default
  platform::kernel::Kernel* kernel = nullptr;  // the process's by default
  std::string interface = "eth0";
  // "udpv6csum.o"; the embedded object by default.
  std::span<const uint8_t> object;
};

// Attaches the program at the interface's ingress, where it stays for the life of the
// process; a second Run adds nothing.
base::Error Run(const Options& o = {});
// Detaches it again (for tests: the attachment otherwise outlives them).
void Detach();

}  // namespace norvak::osmason::init::udpv6csum
