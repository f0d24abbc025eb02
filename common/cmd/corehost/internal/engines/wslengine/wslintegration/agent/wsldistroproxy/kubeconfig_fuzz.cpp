// A user distribution's ~/.kube/config, merged with the built-in cluster's entries.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/kubeconfig.h"

namespace {

// A CA made once per run, removed at exit.
struct CA {
  CA() {
    dir = "/tmp/kubeconfig-fuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    norvak::base::Command openssl("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key",
                                              "-out", dir + "/ca.crt", "-subj", "/CN=ca", "-days", "30"});
    if (openssl.Run()) std::abort();
  }
  ~CA() { std::filesystem::remove_all(dir); }
  std::string dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy;
  static CA ca;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = updateKubeconfig(in, ca.dir, norvak::base::Now());
  if (!out.ok()) return 0;
  // Merging again keeps the entries, the certificate and the key.
  auto again = updateKubeconfig(*out, ca.dir, norvak::base::Now());
  if (!again.ok() || *again != *out) std::abort();
  if (!norvak::base::Contains(*out, "norvak-desktop")) std::abort();
  return 0;
}
