// The Node objects kubelets post: whatever arrives is refused with a reason, or gives a name and
// a role that the node table holds as one word each.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "standins/kubenode/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = norvak::standins::kubenode::ParseRegistration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.refusal != 0) {
    if ((r.refusal != 400 && r.refusal != 422) || r.why.empty()) std::abort();
    return 0;
  }
  for (const std::string* word : {&r.name, &r.role}) {
    if (word->find_first_of(" \t\r\n") != std::string::npos) std::abort();
  }
  if (r.name.empty()) std::abort();
  return 0;
}
