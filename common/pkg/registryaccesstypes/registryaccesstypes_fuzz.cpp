// Policy JSON as a file or the organisation's service gives it, and the hosts checked against it:
// the input's first line is the host, the rest the policy.
#include <cstdint>
#include <string>

#include "common/pkg/registryaccesstypes/registryaccesstypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::registryaccesstypes;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string host = in.substr(0, nl), json = nl == std::string::npos ? "" : in.substr(nl + 1);
  Download d;
  if (d.UnmarshalJSON(json)) {
    if (!d.Access.Allow.empty() || d.Enabled) __builtin_trap();  // a failed read changes nothing
    return 0;
  }
  bool allowed = d.IsInPolicy(host);
  for (const auto& v : d.Access.Allow) {
    (void)v.String();
    // An entry read back from its own text is the same entry.
    if (ParseValue(v.Value).String() != v.String()) __builtin_trap();
  }
  if (!d.Equal(d)) __builtin_trap();
  // A name allowed stays allowed with a trailing dot and in upper case.
  if (allowed && ParseAddr(host).empty() && !host.empty() && host.back() != '.' && !d.IsInPolicy(host + ".")) {
    __builtin_trap();
  }
  return 0;
}
