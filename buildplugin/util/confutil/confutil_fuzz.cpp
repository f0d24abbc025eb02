// Engine-daemon configuration files as a user wrote them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "buildplugin/util/confutil/confutil.h"

// Any input may be refused, but once LoadConfigFiles accepts one, the configuration it produces
// must load again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::buildplugin::util::confutil;
  // The process id keeps fuzzers running side by side from sharing a file.
  static const std::string path = "/tmp/confutil-fuzz-" + std::to_string(::getpid()) + ".toml";
  {
    // The inner block closes the stream, so the bytes are written out before the load.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto files = LoadConfigFiles(path);
  ::unlink(path.c_str());
  if (!files.ok()) return 0;
  // The rewritten configuration reads back.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << files->at("craftmilld.toml");
  }
  auto again = LoadConfigTree(path);
  ::unlink(path.c_str());
  // An empty result means a missing file, which would also break the round trip.
  if (!again.ok() || !again->has_value()) std::abort();
  return 0;
}
