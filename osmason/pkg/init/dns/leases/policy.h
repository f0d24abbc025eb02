// The registry access policy as the VM enforces it: allowed IPv4 and IPv6 networks and DNS
// names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/timefield.h"
#include "common/pkg/backend/registryaccess/registryaccess.h"

namespace norvak::osmason::init::dns::leases {

// An address (4 or 16 bytes) with its prefix length.
struct Net {
  std::vector<uint8_t> ip;
  int prefix = 0;
  bool Contains(const std::vector<uint8_t>& addr) const;
  std::string String() const;
};

struct Value {
  std::string Value;
  int Type = 0;  // 1 IPv4 network, 2 IPv6 network, 3 DNS name
  Net IP;
  std::string DNS;  // fully qualified, lower case
  std::string String() const;
};

struct Access {
  std::vector<leases::Value> Allow;
  // Whether a host name or address literal may be reached.
  bool IsInPolicy(std::string_view name) const;
};

struct Times {
  base::timefield::Time RefreshAfter{};
  base::timefield::Time RefreshGracePeriodEnds{};
  base::Duration RefreshGracePeriodInterval{};
};

struct Download {
  bool Enabled = false;
  leases::Times Times;
  leases::Access Access;
  std::string String(base::Time now = base::Now()) const;
};

base::Result<Net> ParseNet(std::string_view cidr);
std::string IPText(const std::vector<uint8_t>& ip);
Download PolicyToDownload(const backend::registryaccess::Policy& p);

}  // namespace norvak::osmason::init::dns::leases
