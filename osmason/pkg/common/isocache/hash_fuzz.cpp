// Whatever a ".hash" file holds, the cache answers a copy that matches the digest it was
// asked for, or an error; never a copy of other bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fuzzmain/scratch.h"
#include "osmason/pkg/common/isocache/isocache.h"

namespace {

// sha256("test")
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

const std::string& Dir() {
  static const std::string dir = [] {
    const std::string& d = norvak::fuzzmain::ScratchDir();
    std::ofstream(d + "/test.iso") << "test";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string root = Dir() + "/isocache";
  const std::string entry = root + "/entries/test.iso/" + kDigest;
  fs::create_directories(fs::path(entry).parent_path());
  // A copy whose bytes differ from the source's: only a trusted mark may let it through.
  std::ofstream(entry) << "stale";
  std::ofstream(entry + ".hash", std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<long>(size));
  auto path = norvak::osmason::common::isocache::Cache(root).Copy(Dir() + "/test.iso", kDigest);
  if (path.ok()) {
    std::ifstream in(*path);
    std::stringstream ss;
    ss << in.rdbuf();
    const bool marked = std::string(reinterpret_cast<const char*>(data), size) == kDigest;
    if (ss.str() != (marked ? "stale" : "test")) abort();
  }
  return 0;
}
