// The environments posted to the counting route.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "worktable/pkg/devenvs/devenvs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<norvak::worktable::devenvs::DevEnv> envs;
  if (norvak::base::json::Unmarshal(in, envs)) return 0;
  // What was read writes back and reads again the same.
  auto again = norvak::base::json::Marshal(envs);
  if (!again) std::abort();
  std::vector<norvak::worktable::devenvs::DevEnv> back;
  if (norvak::base::json::Unmarshal(*again, back) || back != envs) std::abort();
  return 0;
}
