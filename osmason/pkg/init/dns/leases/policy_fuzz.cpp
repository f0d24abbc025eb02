// Allow-list entries from the backend's policy, and the names and addresses queried against
// them: the input's first line is the entry, the rest the name.
#include <cstdint>
#include <string>

#include "osmason/pkg/init/dns/leases/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::dns::leases;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string entry = in.substr(0, nl), name = nl == std::string::npos ? "" : in.substr(nl + 1);
  norvak::backend::registryaccess::Policy p;
  p.Access.Allowed.push_back({"k", entry});
  auto d = PolicyToDownload(p);
  if (d.Access.Allow.size() != 1) __builtin_trap();
  (void)d.Access.Allow[0].String();
  (void)d.Access.IsInPolicy(name);
  // Every name below an allowed name is allowed.
  if (d.Access.Allow[0].Type == norvak::registryaccesstypes::DNSName && !name.empty() && d.Access.IsInPolicy(name) && !d.Access.IsInPolicy("x." + name) &&
      name.find_first_of(":") == std::string::npos && name.back() != '.') {
    __builtin_trap();
  }
  return 0;
}
