// A node's log folder as the tar stream its node sends.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fuzzmain/scratch.h"
#include "kubeclusters/pkg/cluster/internal/logs/logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg;
  static const std::string dir = norvak::fuzzmain::ScratchDir();
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::filesystem::remove_all(dir + "/out");
  std::filesystem::create_directories(dir + "/out");
  log::NoopLogger logger;
  exec::StringReader r(in);
  cluster::internal::logs::Untar(logger, r, dir + "/out").IgnoreError();
  // Nothing lands beside the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "out") std::abort();
  }
  return 0;
}
