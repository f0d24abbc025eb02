// What the cluster's side feeds the driver: a kubeconfig file (first byte even) or an answer of
// the API server (first byte odd: a Status error body, a pod or a pod list).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_any.h"
#include "buildplugin/driver/kubernetes/context/context.h"
#include "common/pkg/kubernetes/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace k8s = norvak::kubernetes::client;
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    // A file of its own in memory, so that nothing is left behind.
    static const int fd = ::memfd_create("kubeconfig", 0);
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size())) std::abort();
    auto cc = norvak::buildplugin::driver::kubernetes::context::NewKubernetesConfig("/proc/self/fd/" + std::to_string(fd));
    auto ns = cc->Namespace();
    auto rest = cc->RESTConfig();
    if (rest.ok() && rest->Host.empty()) std::abort();
    if (ns.ok() && ns->first.empty()) std::abort();
    return 0;
  }
  // Every failed answer keeps its class: a 404 without a reason of its own is a NotFound.
  auto err = k8s::NewStatusError(404, in);
  auto status = k8s::AsStatusError(err);
  if (!err || err.Message().empty() || !status || status->Reason.empty()) std::abort();
  auto doc = norvak::base::json::Any::parse(in, nullptr, false);
  if (doc.is_discarded()) return 0;
  k8s::Pod p = k8s::PodFromJSON(doc);
  (void)p;
  if (doc.is_object() && doc.contains("items") && doc["items"].is_array()) {
    for (const auto& item : doc["items"]) (void)k8s::PodFromJSON(item);
  }
  return 0;
}
