// The image references a Deployment names: whatever arrives is refused, or names a folder below
// the images folder, each step a plain name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "standins/kubenode/noderuntime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string ref(reinterpret_cast<const char*>(data), size);
  auto folder = norvak::standins::kubenode::ImageFolder("/images", ref);
  if (!folder.ok()) return 0;
  if (!folder->starts_with("/images/")) std::abort();
  for (const auto& part : norvak::base::Split(folder->substr(8), "/")) {
    if (part.empty() || part == "." || part == "..") std::abort();
  }
  return 0;
}
