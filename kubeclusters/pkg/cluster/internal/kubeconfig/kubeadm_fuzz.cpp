// The administrator kubeconfig that kubeadm writes inside a node.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg::cluster::internal::kubeconfig;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto cfg = KuboxFromRawKubeadm(in, "desktop", "https://127.0.0.1:6443");
  if (!cfg.ok()) return 0;
  auto text = Encode(*cfg);
  if (!text.ok()) return 0;
  // What was encoded reads back as the cluster's own record.
  auto again = KuboxFromRawKubeadm(*text, "desktop", "");
  if (!again.ok()) std::abort();
  return 0;
}
