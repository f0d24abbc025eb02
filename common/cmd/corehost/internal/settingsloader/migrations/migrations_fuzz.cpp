// Settings stores of every earlier layout, brought up to date when they are read.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/cmd/corehost/internal/settingsloader/migrations/migrations.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of our own, without a command-line configuration.
  static char home[] = "/tmp/norvak-fuzz-home-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  setenv("HOME", home, 1);
  unsetenv("DEVHOME");
  norvak::paths::Init(norvak::paths::ModeHost);
  norvak::logger::ProcessLogger()->SetLevel(norvak::logger::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::corehost::settingsloader::migrations::Migrate(
      std::string_view(reinterpret_cast<const char*>(data), size)).IgnoreError();
  return 0;
}
