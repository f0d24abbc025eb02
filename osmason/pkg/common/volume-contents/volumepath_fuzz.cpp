// The path rules on any volume name and path a request can carry: a path they let through
// never climbs out of the volume's data folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "osmason/pkg/common/volume-contents/volumecontents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string volume = cut == std::string::npos ? in : in.substr(0, cut);
  std::string path = cut == std::string::npos ? "" : in.substr(cut + 1);
  auto t = norvak::osmason::common::volumecontents::volumePath(volume, path);
  if (!t.ok()) return 0;
  if (t->volume.find('/') != std::string::npos || t->rel.starts_with("/") || t->rel == ".." ||
      t->rel.starts_with("../") || t->rel.find("/../") != std::string::npos) {
    std::abort();
  }
  return 0;
}
