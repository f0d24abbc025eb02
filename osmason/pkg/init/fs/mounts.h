// The VM's table of file-sharing mounts: the Mount service that makes, lists and removes
// them, and the mapping of host paths to a mount and a path inside it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/grpcfuse/pb/mount.grpc.pb.h"

namespace norvak::osmason::init::fs {

// The file-system protocol's error codes are Linux errno numbers; 0 is OK.
using WireCode = int32_t;
inline constexpr WireCode kOK = 0;
inline constexpr WireCode kENOENT = 2;

// A wire code carried as an error value, so that callers can tell a code the FUSE side
// answered from a failure of the VM's own file calls.
struct WireCodeError : base::ErrorImpl {
  WireCode code;
  explicit WireCodeError(WireCode c) : code(c) {}
  std::string Message() const override;
};
// Empty for OK.
base::Error WireError(WireCode code);
// The code of a WireCodeError in err's chain, or -1.
WireCode WireCodeOf(const base::Error& err);

// Host path components as one path: "C:/Users" for a drive, "/tmp/x" otherwise, "/" for none.
std::string ToUnix(const std::vector<std::string>& components);
// "[Users me]", as component lists appear in messages.
std::string ComponentList(const std::vector<std::string>& components);

class PathRewriter {
 public:
  virtual ~PathRewriter() = default;
  // The client root under which the host path lives and the path relative to it.
  virtual base::Result<std::pair<std::string, std::string>> GetClientPath(const std::string& serverPath) = 0;
};

// Every host path lives under "/host_mnt": drive paths as /host_mnt/c/..., others as they are.
class GRPCFuseRewriter final : public PathRewriter {
 public:
  explicit GRPCFuseRewriter(std::string root = "/host_mnt") : root_(std::move(root)) {}
  base::Result<std::pair<std::string, std::string>> GetClientPath(const std::string& serverPath) override;

 private:
  std::string root_;
};

// The kinds of change the kernel tells its watchers of; kInvalidate only drops cached entries.
enum class KernelEvent { kAttrib = 0, kModify = 1, kCreate = 2, kUnlink = 3, kInvalidate = 4 };

// One live mount; paths are relative to its root.
class UserspaceFUSEMount {
 public:
  virtual ~UserspaceFUSEMount() = default;
  // Makes the kernel tell its watchers of a change the host made at path.
  virtual WireCode Raise(KernelEvent kind, const std::string& path) = 0;
  virtual WireCode All(int64_t timestamp, const std::string& path) = 0;
  virtual WireCode Delete(int64_t timestamp, const std::string& dir, const std::string& name) = 0;
  virtual WireCode Entry(int64_t timestamp, const std::string& dir, const std::string& name) = 0;
  virtual WireCode Path(int64_t timestamp, const std::string& path) = 0;
  virtual void Unmount() = 0;
};

class Mounter {
 public:
  virtual ~Mounter() = default;
  virtual base::Result<std::shared_ptr<UserspaceFUSEMount>> Mount(const pb::MountRequestFull& req,
                                                                   uint64_t exportID) = 0;
};

// Every mount serves the host's whole tree under one export.
inline constexpr uint64_t kExportID = 2;

class MountServer final : public pb::Mount::Service, public PathRewriter {
 public:
  struct Row {
    std::string ServerPath, ClientPath;
    std::shared_ptr<UserspaceFUSEMount> handle;
  };
  struct Found {
    Row row;
    std::string relative;
  };

  // rewriter may be null: host paths are then matched against the rows' server paths.
  MountServer(std::shared_ptr<Mounter> mounter, std::shared_ptr<PathRewriter> rewriter);

  grpc::Status Mount(grpc::ServerContext*, const pb::MountRequest* req, pb::MountResponse* resp) override;
  grpc::Status MountFull(grpc::ServerContext*, const pb::MountRequestFull* req, pb::MountResponse* resp) override;
  grpc::Status Unmount(grpc::ServerContext*, const pb::UnmountRequest* req, pb::UnmountResponse* resp) override;
  grpc::Status List(grpc::ServerContext*, const pb::MountListRequest* req, pb::MountListResponse* resp) override;

  base::Result<std::pair<std::string, std::string>> GetClientPath(const std::string& serverPath) override;
  base::Result<Found> GetMount(const std::vector<std::string>& components);

 private:
  base::Result<Found> getMountFromPathLocked(const std::string& path) const;

  std::shared_ptr<Mounter> mounter_;
  std::shared_ptr<PathRewriter> rewriter_;
  std::mutex m_;
  std::vector<Row> mounts_;
};

}  // namespace norvak::osmason::init::fs
