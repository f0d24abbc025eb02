// Mirror URLs and insecure-registry names as settings give them; one input line each.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "registry/service/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::registry::service;
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (const auto& line : norvak::base::Split(in, "\n")) {
    auto m = ValidateMirror(line);
    // A valid mirror ends in exactly the slash it was given and shows no password.
    if (m.ok() && !norvak::base::HasSuffix(*m, "/")) std::abort();
    if (!m.ok() && m.error().Message().find("xxxxx") == std::string::npos &&
        m.error().Message().find("username/password") != std::string::npos) {
      std::abort();
    }
    ValidateIndexName(line).IgnoreError();
    ValidateHostPort(line).IgnoreError();
    (void)IPNet::Parse(line);
  }
  auto config = NewServiceConfig({}, norvak::base::Split(in, "\n"));
  if (config.ok() && !config->IndexConfigs.at(std::string(OfficialIndexName)).Secure) std::abort();
  return 0;
}
