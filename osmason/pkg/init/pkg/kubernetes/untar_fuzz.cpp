// Tar streams as an engine's copy or a plugin archive hands them over, unpacked below a
// fresh folder that nothing may leave.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/pkg/httpclient/httpclient.h"
#include "osmason/pkg/init/pkg/kubernetes/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char tmpl[] = "/tmp/kube-untar-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) return 0;
  std::string dest = std::string(tmpl) + "/dest";
  std::filesystem::create_directories(dest);
  auto body = norvak::httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  norvak::osmason::init::kubernetes::ExtractBeneath(*body, dest).IgnoreError();
  // Whatever was written stays below dest.
  for (const auto& e : std::filesystem::directory_iterator(tmpl)) {
    if (e.path().filename() != "dest") std::abort();
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
