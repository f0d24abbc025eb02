// The user's engine configuration as the host sends it, merged with the VM's keys: any input
// gives either an error or a JSON object that holds the keys the VM relies on.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "osmason/pkg/init/metadata/metadata.h"

using namespace norvak::osmason::init::metadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FlatSettings s;
  s.UseContainerdSnapshotter = data[0] & 1;
  s.IpV6Only = data[0] & 2;
  s.DefaultSnapshotter = "overlayfs";
  MergeInputs in{{"fd://"}, (data[0] & 4) != 0, (data[0] & 8) != 0, [] { return norvak::base::Result<int>(1500); }};
  std::string_view user(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto out = OverwriteDaemonConfiguration(user, s, in);
  if (!out.ok()) return 0;
  auto cfg = nlohmann::json::parse(*out, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object() || cfg["hosts"].at(0) != "fd://" || !cfg.contains("mtu") ||
      cfg.contains("proxies")) {
    std::abort();
  }
  return 0;
}
