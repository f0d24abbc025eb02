// Generated kubeadm documents and the user's patches for them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kubeclusters/pkg/internal/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg::internal::patch;
  const std::string in(reinterpret_cast<const char*>(data), size);
  // The input is the documents and, after a NUL, a merge patch and, after another, 6902 operations.
  auto first = in.find('\0');
  const std::string docs = in.substr(0, first);
  std::string merge, ops;
  if (first != std::string::npos) {
    auto second = in.find('\0', first + 1);
    merge = in.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) ops = in.substr(second + 1);
  }
  std::vector<std::string> merges;
  if (!merge.empty()) merges.push_back(merge);
  std::vector<norvak::kubeclusters::pkg::internal::apis::config::PatchJSON6902> six;
  if (!ops.empty()) six.push_back({"", "v1", "Config", ops});
  auto out = KubeYAML(docs, merges, six);
  if (!out.ok()) return 0;
  // What was written reads back.
  if (!KubeYAML(*out, {}, {}).ok()) std::abort();
  return 0;
}
