// The refresh schedule's state file "vetgate-state.json" as a previous run, or anyone who can
// write the user's folder, left it.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "common/cmd/corehost/internal/registryaccess/refresh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  std::string in(reinterpret_cast<const char*>(data), size);
  registryaccesstypes::StateMachine state;
  if (base::json::Unmarshal(in, state)) return 0;
  corehost::registryaccess::stateMachine s(registryaccesstypes::DefaultTimes(), "/nonexistent/vetgate-state.json");
  s.state = state;
  const auto now = base::Now();
  (void)s.String(now);
  // Whatever the file says, the next refresh is never in the past.
  if (s.UntilRefreshNeeded(now).count() < 0) __builtin_trap();
  return 0;
}
