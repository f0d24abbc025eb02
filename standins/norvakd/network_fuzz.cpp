// A network definition as the data disk hands it over: any content gives an error or a
// definition that is one JSON object naming a network with at least one subnet.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "standins/norvakd/daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view conflist(reinterpret_cast<const char*>(data), size);
  auto converted = norvak::standins::norvakd::NetworkFromCNI(conflist, "2027-01-01T00:00:00Z");
  if (!converted.ok()) return 0;
  auto net = nlohmann::json::parse(*converted, nullptr, false);
  if (!net.is_object() || !net["name"].is_string() || net["name"].get<std::string>().empty()) std::abort();
  if (!net["subnets"].is_array() || net["subnets"].empty()) std::abort();
  return 0;
}
