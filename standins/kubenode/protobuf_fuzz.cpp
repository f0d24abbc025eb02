// The binary objects kubectl sends: whatever arrives is read or refused, and what is read is
// JSON the workloads can parse.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_any.h"
#include "standins/kubenode/protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = norvak::standins::kubenode::ProtobufToJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (json.ok() && norvak::base::json::Any::parse(*json, nullptr, false).is_discarded()) std::abort();
  return 0;
}
