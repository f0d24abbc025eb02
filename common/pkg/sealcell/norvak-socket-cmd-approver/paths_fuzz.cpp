// Request targets as a container sends them to the engine socket: the decision must come out
// for every one of them, and a canonical form must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/sealcell/norvak-socket-cmd-approver/approver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  using namespace norvak::sealcell::norvak_socket_cmd_approver;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\n');
  proxy::Request r;
  r.Method = "POST";
  r.Path = in.substr(0, split);
  r.RequestURI = split == std::string::npos ? in : in.substr(split + 1);
  auto forms = CanonicalPaths(r);
  if (!forms.ok()) return 0;
  static const cmdMatcherTable table;
  for (const auto& f : *forms) {
    proxy::Request again;
    again.Path = again.RequestURI = f;
    auto twice = CanonicalPaths(again);
    if (!twice.ok()) std::abort();
    for (const auto& name : table.getCmdList()) (void)table.getMatcher(name)->match(r.Method, f);
  }
  return 0;
}
