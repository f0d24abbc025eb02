// The engine's end of a folder pull, for tests and benchmarks: the FileSync call made by a gRPC
// client over the session's connection, as a packet stream.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include "buildengine/session/dirsync/dirsync.h"

namespace norvak::buildengine::session::testing {

class PullStream final : public dirsync::Stream {
 public:
  PullStream(grpc::Channel* ch, const std::string& name) {
    cc_.AddMetadata("dir-name", name);
    s_.reset(grpc::internal::ClientReaderWriterFactory<dirsync::Packet, dirsync::Packet>::Create(
        ch, grpc::internal::RpcMethod("/tavro.filesync.v1.FileSync/DiffCopy", grpc::internal::RpcMethod::BIDI_STREAMING),
        &cc_));
  }
  // A call not finished is cut.
  ~PullStream() override {
    if (finished_) return;
    cc_.TryCancel();
    (void)s_->Finish();  // cut by us: its status tells nothing
  }
  base::Error Send(const dirsync::Packet& p) override {
    return s_->Write(p) ? base::Error() : base::Error::New("stream closed");
  }
  base::Error Recv(dirsync::Packet& p) override { return s_->Read(&p) ? base::Error() : base::ErrEOF; }
  void Abort() override { cc_.TryCancel(); }
  // Ends the call; whether the session answered it with success.
  bool Finish() {
    finished_ = true;
    s_->WritesDone();
    return s_->Finish().ok();
  }

 private:
  grpc::ClientContext cc_;
  std::unique_ptr<grpc::ClientReaderWriter<dirsync::Packet, dirsync::Packet>> s_;
  bool finished_ = false;
};

}  // namespace norvak::buildengine::session::testing
