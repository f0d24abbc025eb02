// Fuzz target for the keys made of the certificate folder's relative paths: whatever the
// folder's names hold, the key keeps every component after the first and never grows a
// separator of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cmd/corehost/internal/handlers/certificates/certificates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string key = norvak::corehost::handlers::certificates::fixRegistryPath(path);
  std::string slashed = path;
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  const size_t slash = slashed.find('/');
  const std::string rest = slash == std::string::npos ? "" : slashed.substr(slash);
  if (key.size() < rest.size() || key.compare(key.size() - rest.size(), rest.size(), rest) != 0) std::abort();
  if (key.size() > slashed.size()) std::abort();
  return 0;
}
