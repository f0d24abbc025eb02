// gRPC-FUSE mounts: the host's file server mounted through the FUSE library, and the
// invalidation of what the kernel caches of them.
#pragma once

#include <memory>
#include <string>

#include "common/pkg/grpcfuse/client/client.h"
#include "osmason/pkg/init/fs/mounts.h"

namespace norvak::osmason::init::fs {

class FuseMounter final : public Mounter {
 public:
  explicit FuseMounter(std::shared_ptr<grpcfuse::client::Connection> client) : client_(std::move(client)) {}
  base::Result<std::shared_ptr<UserspaceFUSEMount>> Mount(const pb::MountRequestFull& req,
                                                          uint64_t exportID) override;

 private:
  std::shared_ptr<grpcfuse::client::Connection> client_;
};

}  // namespace norvak::osmason::init::fs
