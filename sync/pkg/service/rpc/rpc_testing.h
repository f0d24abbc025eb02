// A client of the daemon's services for tests: it finds the pipe through the endpoint record
// and calls methods by their full names, as any peer does.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include "platform/pipe.h"
#include "sync/pkg/ipc/ipc.h"

namespace norvak::sync::service::rpc::testing {

// The channel to the pipe named by the record file at recordPath; null when unreadable.
inline std::shared_ptr<grpc::Channel> DialRecord(const std::string& recordPath) {
  auto name = ipc::ReadRecord(recordPath);
  if (!name.ok()) return nullptr;
  auto socket = platform::PipeSocketPath(*name);
  if (!socket.ok()) return nullptr;
  return grpc::CreateChannel("unix:" + *socket, grpc::InsecureChannelCredentials());
}

template <typename Request, typename Response>
grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method, const Request& request,
                  Response* response, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  return grpc::internal::BlockingUnaryCall<Request, Response, google::protobuf::MessageLite, google::protobuf::MessageLite>(
      channel.get(), grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, channel),
      &context, request, response);
}

// A bidirectional stream of one method.
template <typename Request, typename Response>
struct BidiStream {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<Request, Response>> stream;
  BidiStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) {
    stream.reset(grpc::internal::ClientReaderWriterFactory<Request, Response>::Create(
        channel.get(), grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, channel),
        &context));
  }
};

}  // namespace norvak::sync::service::rpc::testing
