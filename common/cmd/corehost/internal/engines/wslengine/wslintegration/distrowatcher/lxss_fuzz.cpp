// The registry's record of the user's WSL distributions, as the hive file holds it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/distrowatcher/distrowatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher;
  // Runs once per process, before the first read of the registry. The process id in the path keeps
  // fuzzers that run side by side out of each other's hive file.
  static const std::string dir = [] {
    std::string d = "/tmp/lxss-fuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    setenv("NORVAK_REGISTRY_DIR", d.c_str(), 1);
    // The path is built again because std::atexit takes a plain function pointer, which a lambda
    // that captures d cannot become.
    std::atexit([] { std::filesystem::remove_all("/tmp/lxss-fuzz-" + std::to_string(getpid())); });
    return d;
  }();
  // The temporary stream closes at the end of this statement, so the whole input is written out
  // before the scrape.
  std::ofstream(dir + "/HKEY_CURRENT_USER.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto [set, err] = scrapeWslDistrosFromRegistry();
  for (auto& [name, d] : set) {
    if (d.Name != name || d.State != "Running" || (d.WSLVersion != 1 && d.WSLVersion != 2)) std::abort();
  }
  return 0;
}
