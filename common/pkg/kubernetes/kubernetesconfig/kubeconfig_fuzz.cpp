// A kubeconfig file as a user's tools leave it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/pkg/kubernetes/kubernetesconfig/kubernetesconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubernetes::kubernetesconfig;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto config = Parse(in, "fuzz");
  if (!config.ok()) return 0;
  const size_t contexts = config->Contexts.size();
  UpdateConfiguration(*config, "ca", "cert", "key");
  auto text = Serialize(*config);
  if (!text.ok()) return 0;
  // What was written reads back with the built-in entries and every other context.
  auto again = Parse(*text, "again");
  if (!again.ok() || !again->Contexts.count(kName)) std::abort();
  if (again->Contexts.size() + 1 < contexts) std::abort();
  auto rest = ClientConfig(*again, kName);
  if (!rest.ok() || rest->CAData != "ca" || rest->KeyData != "key") std::abort();
  return 0;
}
