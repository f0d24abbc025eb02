// A node's containerd configuration and its patches.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kubeclusters/pkg/internal/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg::internal::patch;
  const std::string in(reinterpret_cast<const char*>(data), size);
  // The first zero byte parts the configuration from a single patch. With none, cut is npos, so
  // conf takes the whole input and no patch is applied.
  auto cut = in.find('\0');
  const std::string conf = in.substr(0, cut);
  std::vector<std::string> patches;
  if (cut != std::string::npos) patches.push_back(in.substr(cut + 1));
  auto out = TOML(conf, patches, {});
  if (!out.ok()) return 0;
  // Output of a successful patch must itself read as a configuration, or the run aborts.
  if (!TOML(*out, {}, {}).ok()) std::abort();
  return 0;
}
