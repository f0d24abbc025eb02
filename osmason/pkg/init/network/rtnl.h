// Route netlink requests for the VM's links, addresses and routes. A connection acts on the
// network namespace of the thread that opened it.
#pragma once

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

 private:
  explicit Rtnl(int fd) : fd_(fd) {}
  base::Error Request(std::vector<uint8_t>& msg);
  int fd_;
  uint32_t seq_ = 0;
};

// The link's index in the calling thread's namespace.
base::Result<int> LinkIndex(const std::string& name);

}  // namespace norvak::osmason::init::network
