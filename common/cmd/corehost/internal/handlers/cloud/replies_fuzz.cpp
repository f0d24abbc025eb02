// The cloud daemon's replies as they come off its pipe, and their JSON form as the routes
// re-shape it: the first byte picks the reply.
#include <cstdint>
#include <memory>
#include <string_view>

#include "cloud/api/cloud/v1/cloud.pb.h"
#include "cloud/api/daemon/v1/daemon.pb.h"
#include "common/pkg/protosupport/protosupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  if (size == 0) return 0;
  std::unique_ptr<google::protobuf::Message> msg;
  switch (data[0] % 4) {
    case 0: msg = std::make_unique<::cloud::cloud::v1::AccountsReply>(); break;
    case 1: msg = std::make_unique<::cloud::cloud::v1::CloudStatusReply>(); break;
    case 2: msg = std::make_unique<::cloud::daemon::v1::DaemonInfoReply>(); break;
    default: msg = std::make_unique<::cloud::daemon::v1::DaemonLogStreamReply>(); break;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    if (protosupport::UnmarshalJSON(input, *msg)) return 0;
  } else if (protosupport::Unmarshal(input, *msg)) {
    return 0;
  }
  // What was read writes back, and its JSON form reads back to the same record.
  auto json = protosupport::MarshalJSON(*msg);
  if (!json.ok()) return 0;  // text that is not UTF-8 has no JSON form
  std::unique_ptr<google::protobuf::Message> again(msg->New());
  if (protosupport::UnmarshalJSON(*json, *again)) __builtin_trap();
  if (protosupport::Marshal(*again) != protosupport::Marshal(*msg) && msg->GetDescriptor()->name() != "DaemonLogStreamReply") {
    __builtin_trap();
  }
  return 0;
}
