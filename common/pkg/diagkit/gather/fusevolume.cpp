// The volume-share list over gRPC, apart so that only this file pays for gRPC's headers.
#include <google/protobuf/util/json_util.h>

#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"

namespace norvak::diagkit::gather {

void fuseVolumeGatherer::Gather(const base::Context&, ArchiveWriter& w) {
  constexpr const char* kFailure = "fuse/volumes-list.err.txt";
  auto addr = grpcfuse::ParseAddr("npipe:" + PipePath("norvakVolume"));
  if (!addr.ok()) {
    w.WriteString(addr.error().Message(), kFailure);
    return;
  }
  auto channel = grpcfuse::DialGRPC(addr->network, addr->address);
  if (!channel.ok()) {
    w.WriteString(channel.error().Message(), kFailure);
    return;
  }
  auto stub = ::pb::VolumeShare::NewStub(channel.value());
  grpc::ClientContext call;
  ::pb::ListRequest req;
  ::pb::ListResponse resp;
  const grpc::Status status = stub->List(&call, req, &resp);
  if (!status.ok()) {
    w.WriteString("rpc error: code = " + std::to_string(status.error_code()) + " desc = " + status.error_message(), kFailure);
    return;
  }
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  if (auto st = google::protobuf::util::MessageToJsonString(resp, &json, options); !st.ok()) {
    w.WriteString(std::string(st.message()), kFailure);
    return;
  }
  w.WriteString(json, "fuse/volumes-list.json");
}

}  // namespace norvak::diagkit::gather
