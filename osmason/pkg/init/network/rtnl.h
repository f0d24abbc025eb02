// Route netlink requests for the VM's links, addresses and routes. A connection acts on the
// network namespace of the thread that opened it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::init::network {

// An address of either family: 4 or 16 bytes.
struct IP {
  std::vector<uint8_t> bytes;
  int family() const;
};
base::Result<IP> ParseIP(std::string_view text);

struct Route {
  int ifindex = 0;
  IP dst;  // no bytes: the default route of gateway's family
  int prefix = 0;
  IP gateway;  // no bytes: link scope
  uint32_t table = 254;
  int mtu = 0;  // 0: no MTU metric
};

struct Rule {
  int family = 2;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;
  IP dst;  // no bytes: every destination
  int dstPrefix = 0;
  int ipProto = 0;  // 0: every protocol
};

class Rtnl {
 public:
  static base::Result<Rtnl> Open();
  ~Rtnl();
  Rtnl(Rtnl&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  Rtnl& operator=(Rtnl&&) = delete;

  // A veth pair: `name` is moved into the namespace `netns_fd` (-1: stays here), `peer`
  // stays here. An existing link of either name is an error.
  base::Error AddVeth(const std::string& name, const std::string& peer, int netns_fd);
  base::Error SetUp(int ifindex);
  base::Error AddAddr(int ifindex, const IP& ip, int prefix);
  // dst with prefix 0 is the default route; a gateway with no bytes means link scope.
  base::Error AddRoute(int ifindex, const IP& dst, int prefix, const IP& gateway);

  // Creates the address or updates it when present; flags are the address's IFA_F_* flags.
  base::Error ReplaceAddr(int ifindex, const IP& ip, int prefix, uint32_t flags);
  // Creates the route or replaces the one with the same destination and table.
  base::Error ReplaceRoute(const Route& r);
  // Adds (never replaces) a policy rule.
  base::Error AddRule(const Rule& r);
  base::Error SetHardwareAddr(int ifindex, const std::array<uint8_t, 6>& mac);
  base::Error SetMTU(int ifindex, int mtu);

 private:
  explicit Rtnl(int fd) : fd_(fd) {}
  base::Error Request(std::vector<uint8_t>& msg);
  int fd_;
  uint32_t seq_ = 0;
};

// The link's index in the calling thread's namespace.
base::Result<int> LinkIndex(const std::string& name);

}  // namespace norvak::osmason::init::network
