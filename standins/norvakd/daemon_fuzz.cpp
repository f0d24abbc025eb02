// daemon.json as a file hands it over: any content gives an error or a plan whose argument
// vector starts with the program and carries the service subcommand.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "standins/norvakd/daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  auto plan = norvak::standins::norvakd::MakePlan({"--pidfile", "/run/p"}, json, "/usr/bin/podman");
  if (!plan.ok()) return 0;
  const auto& argv = plan->argv;
  if (argv.empty() || argv[0] != "/usr/bin/podman") std::abort();
  bool service = false;
  for (size_t i = 1; i + 1 < argv.size(); ++i) service |= argv[i] == "system" && argv[i + 1] == "service";
  if (!service) std::abort();
  for (size_t i = 1; i < argv.size(); ++i) {
    if ((argv[i - 1] == "--root" || argv[i - 1] == "--runroot") && argv[i].front() != '/') std::abort();
  }
  return 0;
}
