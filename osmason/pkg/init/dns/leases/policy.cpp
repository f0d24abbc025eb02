/*
 * Copies the backend's switch and refresh times and parses each allowed value into an entry that
 * names and addresses are matched against.
 */
#include "osmason/pkg/init/dns/leases/policy.h"

namespace norvak::osmason::init::dns::leases {

Download PolicyToDownload(const backend::registryaccess::Policy& p) {
  Download d;
  d.Enabled = p.Enabled;
  d.Times.RefreshAfter = p.Times.RefreshAfter;
  d.Times.RefreshGracePeriodEnds = p.Times.RefreshGracePeriodEnds;
  d.Times.RefreshGracePeriodInterval = base::Duration(p.Times.RefreshGracePeriodInterval);
  // Order and duplicates are kept.
  for (const auto& a : p.Access.Allowed) d.Access.Allow.push_back(registryaccesstypes::ParseValue(a.Value));
  return d;
}

}  // namespace norvak::osmason::init::dns::leases
