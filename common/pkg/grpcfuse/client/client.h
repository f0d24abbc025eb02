// A path file system whose operations are calls of the host's file server, one call each,
// for the FUSE mounts of host folders in the VM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "fuse/pathfs/pathfs.h"

namespace norvak::grpcfuse::client {

using fuse::Status;

class GrpcFs final : public fuse::pathfs::FileSystem {
 public:
  GrpcFs(std::shared_ptr<pb::PathFS::StubInterface> remote, uint64_t exportID)
      : remote_(std::move(remote)), exportID_(exportID) {}

  Status Access(std::string_view path, uint32_t mode, fuse::Context* ctx) override;
  Status Chmod(std::string_view path, uint32_t mode, fuse::Context* ctx) override;
  Status Chown(std::string_view path, uint32_t uid, uint32_t gid, fuse::Context* ctx) override;
  std::pair<std::shared_ptr<fuse::nodefs::File>, Status> Create(std::string_view path, uint32_t flags, uint32_t mode,
                                                                fuse::Context* ctx) override;
  std::pair<std::optional<fuse::Attr>, Status> GetAttr(std::string_view path, fuse::Context* ctx) override;
  std::pair<std::vector<uint8_t>, Status> GetXAttr(std::string_view path, std::string_view attr,
                                                   fuse::Context* ctx) override;
  Status Link(std::string_view oldPath, std::string_view newPath, fuse::Context* ctx) override;
  std::pair<std::vector<std::string>, Status> ListXAttr(std::string_view path, fuse::Context* ctx) override;
  Status Mkdir(std::string_view path, uint32_t mode, fuse::Context* ctx) override;
  Status Mknod(std::string_view path, uint32_t mode, uint32_t dev, fuse::Context* ctx) override;
  void OnMount(fuse::pathfs::PathNodeFs*) override {}
  void OnUnmount() override {}
  std::pair<std::shared_ptr<fuse::nodefs::File>, Status> Open(std::string_view path, uint32_t flags,
                                                              fuse::Context* ctx) override;
  std::pair<std::vector<fuse::DirEntry>, Status> OpenDir(std::string_view path, fuse::Context* ctx) override;
  std::pair<std::string, Status> Readlink(std::string_view path, fuse::Context* ctx) override;
  Status RemoveXAttr(std::string_view path, std::string_view attr, fuse::Context* ctx) override;
  Status Rename(std::string_view oldPath, std::string_view newPath, fuse::Context* ctx) override;
  Status Rmdir(std::string_view path, fuse::Context* ctx) override;
  void SetDebug(bool) override {}
  Status SetXAttr(std::string_view path, std::string_view attr, std::span<const uint8_t> data, int flags,
                  fuse::Context* ctx) override;
  std::optional<fuse::StatfsOut> StatFs(std::string_view path) override;
  std::string String() const override { return "grpcfuse"; }
  Status Symlink(std::string_view value, std::string_view linkName, fuse::Context* ctx) override;
  Status Truncate(std::string_view path, uint64_t size, fuse::Context* ctx) override;
  Status Unlink(std::string_view path, fuse::Context* ctx) override;
  Status Utimens(std::string_view path, fuse::nodefs::OptionalTime atime, fuse::nodefs::OptionalTime mtime,
                 fuse::Context* ctx) override;

  pb::PathFS::StubInterface& remote() const { return *remote_; }
  // Ends the calls waiting for the host and fails every later one: taking the mount down must
  // not wait for a host that has gone.
  void Shutdown();
  // The caller context sent with path calls; without a caller: uid, gid and pid 0.
  pb::Context CallerContext(const fuse::Caller* caller) const;

 private:
  std::shared_ptr<pb::PathFS::StubInterface> remote_;
  uint64_t exportID_;
};

// Nanoseconds since the Unix epoch; 0 for an absent time.
int64_t UnixNanos(const fuse::nodefs::OptionalTime& t);
// A field-for-field copy; false when the answer lacks its attributes or their owner.
bool ToFuseAttr(fuse::Attr* out, const pb::GetAttrResponse& resp);

}  // namespace norvak::grpcfuse::client
