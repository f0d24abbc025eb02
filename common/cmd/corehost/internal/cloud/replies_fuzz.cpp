// The cloud daemon's replies as they come off its pipe, and their JSON form as the cloud routes
// re-shape them: the first byte picks the schema (0x40: the daemon service's, else the cloud
// service's), the message, and (high bit) the JSON form.
#include <cstdint>

#include "cloud/api/cloud/v1/cloud.pb.h"
#include "cloud/api/daemon/v1/daemon.pb.h"
#include "common/pkg/protosupport/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const google::protobuf::FileDescriptor* file = (data[0] & 0x40) ? ::cloud::daemon::v1::DaemonInfoReply::descriptor()->file()
                                                                   : ::cloud::cloud::v1::CloudStatusReply::descriptor()->file();
  norvak::protosupport::fuzzing::RoundTrip(file, data, size);
  return 0;
}
