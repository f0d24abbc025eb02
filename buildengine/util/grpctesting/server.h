// For tests: a gRPC server of our own for one service, on a Unix socket in a fresh folder, and a
// channel to it; both go away with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

namespace norvak::buildengine::util::grpctesting {

class UnixServer {
 public:
  // Serves service (owned by the caller, outliving this object); ok() tells whether it started.
  explicit UnixServer(grpc::Service& service) {
    char tmpl[] = "/tmp/norvak-grpc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string address = "unix:" + dir_ + "/server.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }
  ~UnixServer() {
    if (server_) server_->Shutdown();
    if (!dir_.empty()) {
      std::error_code ignored;  // a folder left in /tmp is no failure of the test
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  bool ok() const { return server_ != nullptr; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::string dir_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace norvak::buildengine::util::grpctesting
