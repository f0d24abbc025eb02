// A path the desktop asks about in an image, on any text: its clean form is absolute and never
// climbs, so the lookup beneath the image's root starts from that root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "osmason/pkg/common/image-inspector/inspector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string clean = norvak::osmason::common::imageinspector::cleanPath(path);
  if (!norvak::base::HasPrefix(clean, "/")) std::abort();
  if (clean != "/" && norvak::base::HasSuffix(clean, "/")) std::abort();
  for (const std::string& part : norvak::base::Split(clean.substr(1), "/")) {
    if (clean != "/" && (part.empty() || part == "." || part == "..")) std::abort();
  }
  return 0;
}
