// Cluster configuration files as a user writes them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kubeclusters/pkg/internal/apis/config/encoding/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg::internal::apis::config;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto c = encoding::Parse(in);
  if (!c.ok()) return 0;
  // Whatever parses has the public defaults: at least one node, each with a role and an image.
  if (c->Nodes.empty()) std::abort();
  for (const auto& n : c->Nodes) {
    if (n.Role.empty() || n.Image.empty()) std::abort();
  }
  SetDefaultsCluster(*c);
  (void)Validate(*c).Message();
  return 0;
}
