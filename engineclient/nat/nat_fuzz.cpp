// Port specifications ("[ip:][hostPort:]containerPort[/proto]") and the JSON port forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engineclient/nat/nat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::engineclient::nat;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  ParsePortSpec(in).IgnoreError();
  ParsePortRange(in).IgnoreError();
  ParsePortRangeToInt(in).IgnoreError();
  ParsePort(in).IgnoreError();
  const Port p(in);
  (void)p.Proto();
  (void)p.Int();
  p.Range().IgnoreError();
  // Several specifications, one a line, as a command line gives them (a few: every one may
  // expand to thousands of ports).
  std::vector<std::string> specs;
  for (size_t start = 0; start <= in.size() && specs.size() < 4;) {
    const size_t nl = std::min(in.find('\n', start), in.size());
    specs.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  ParsePortSpecs(specs).IgnoreError();
  PortSet set;
  norvak::base::json::Unmarshal(in, set).IgnoreError();
  return 0;
}
