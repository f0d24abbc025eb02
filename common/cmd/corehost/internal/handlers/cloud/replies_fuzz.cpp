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
  // The JSON form reads back to the same record, less the fields the schema does not know.
  msg->DiscardUnknownFields();
  // Text that is not UTF-8 leaves the JSON form changed, as the daemons' own JSON does.
  if (!protosupport::MarshalDeterministic(*msg).ok()) return 0;
  auto json = protosupport::MarshalJSON(*msg);
  if (!json.ok()) __builtin_trap();
  std::unique_ptr<google::protobuf::Message> again(msg->New());
  if (protosupport::UnmarshalJSON(*json, *again)) __builtin_trap();
  if (!protosupport::Equal(again.get(), msg.get())) __builtin_trap();
  return 0;
}
