// The product's installer for tests: records how it was started (installer.jsonl in the
// records folder) and exits with the code NORVAK_STANDIN_INSTALLER_EXIT gives (0 without it).
#include <cstdlib>
#include <string>

#include "standins/launchrecord/launchrecord.h"

int main(int argc, char** argv) {
  if (auto err = norvak::standins::launchrecord::Record("installer", argc, argv)) return 70;
  const char* code = std::getenv("NORVAK_STANDIN_INSTALLER_EXIT");
  return code ? std::atoi(code) : 0;
}
