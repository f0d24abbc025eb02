// The host side of the file-sharing protocol: answers the virtual machine's path-based file
// calls against the host's files, with Linux error numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "common/pkg/grpcfuse/platform/platform.h"

namespace norvak::grpcfuse::server {

// Told before and after the server changes a host path, always in pairs for one path text,
// so that the change watcher does not report the virtual machine's own changes back to it.
class PathChanges {
 public:
  virtual ~PathChanges() = default;
  virtual void AfterEndWriting(const std::string& path) = 0;
  virtual void BeforeStartWriting(const std::string& path) = 0;
};

// Told about directory junctions that attribute calls meet.
class JunctionWatcher {
 public:
  virtual ~JunctionWatcher() = default;
  virtual void AddJunction(const std::string& target, const std::string& path) = 0;
  virtual void RemoveJunction(const std::string& path) = 0;
};

// Maps request names to host paths and decides which host paths may be reached.
class PathController {
 public:
  virtual ~PathController() = default;
  virtual base::Error Approve(const std::string& path) = 0;
  virtual base::Result<std::string> GetServerPath(const std::string& root, const std::string& name) = 0;
  // Whether a directory's entry at path stays out of its listing: Approve's does-not-exist
  // answer, the only one a listing honours. A controller that can tell it for less work than
  // a whole approval answers it itself; a listing asks once for every entry.
  virtual bool HidesEntry(const std::string& path);
  // Approve and HidesEntry for a final path: what an open handle reached, every element as
  // stored. A request's calls are judged by them on what they reach (winfs::Confine).
  virtual base::Error ApproveFinal(const std::string& path) { return Approve(path); }
  virtual bool HidesFinal(const std::string& path) { return HidesEntry(path); }
  // True when nothing is ever hidden: HidesEntry and HidesFinal answer false and Approve
  // never answers does-not-exist, so the calls that honour only that answer need not ask.
  virtual bool HidesNothing() { return false; }
};

// The Linux error number for an error of the host.
int32_t ToStatus(const base::Error& err);

// The seven characters Windows names cannot hold travel as private-use characters.
std::string VMToHost(std::string_view name);
std::string HostToVM(std::string_view name);

class Server;
using Option = std::function<void(Server&)>;
Option WithFakeOwner();
Option WithMfSymlinks();
Option WithPathChanges(std::shared_ptr<PathChanges> changes);
Option WithJunctionWatcher(std::shared_ptr<JunctionWatcher> watcher);
Option WithPathController(std::shared_ptr<PathController> controller);

// Which connection a call came on (0 when unknown); descriptors belong to their connection
// and are released when it goes away.
using ConnectionOf = std::function<uint64_t(const grpc::ServerContext*)>;

// The file service's calls whose messages are served as protobuf's classes: (Name, request,
// answer).
#define NORVAK_PATHFS_MESSAGE_CALLS(X) \
  X(GetAttrPath, GetAttrPathRequest, GetAttrResponse) \
  X(GetAttrFileDescriptor, GetAttrFileDescriptorRequest, GetAttrResponse) \
  X(Chmod, ChmodRequest, ChmodResponse) \
  X(ChmodFileDescriptor, ChmodFileDescriptorRequest, ChmodResponse) \
  X(Chown, ChownRequest, ChownResponse) \
  X(ChownFileDescriptor, ChownFileDescriptorRequest, ChownResponse) \
  X(Utimens, UtimensRequest, UtimensResponse) \
  X(UtimensFileDescriptor, UtimensFileDescriptorRequest, UtimensResponse) \
  X(Truncate, TruncateRequest, TruncateResponse) \
  X(TruncateFileDescriptor, TruncateFileDescriptorRequest, TruncateResponse) \
  X(AllocateFileDescriptor, AllocateFileDescriptorRequest, AllocateResponse) \
  X(Access, AccessRequest, AccessResponse) \
  X(Link, LinkRequest, LinkResponse) \
  X(Mkdir, MkdirRequest, MkdirResponse) \
  X(Mknod, MknodRequest, MknodResponse) \
  X(Rename, RenameRequest, RenameResponse) \
  X(Rmdir, RmdirRequest, RmdirResponse) \
  X(Unlink, UnlinkRequest, UnlinkResponse) \
  X(Open, OpenRequest, OpenResponse) \
  X(Create, CreateRequest, CreateResponse) \
  X(OpenDir, OpenDirRequest, OpenDirResponse) \
  X(Symlink, SymlinkRequest, SymlinkResponse) \
  X(Readlink, ReadlinkRequest, ReadlinkResponse) \
  X(StatFs, StatFsRequest, StatFsResponse) \
  X(Release, ReleaseRequest, ReleaseResponse)

class Server final : public pb::PathFS::Service, public PathController {
 public:
  explicit Server(std::string dir);
  ~Server() override;

  base::Error Approve(const std::string& path) override;
  base::Result<std::string> GetServerPath(const std::string& root, const std::string& name) override;

  void SetConnectionOf(ConnectionOf f) { connectionOf_ = std::move(f); }
  // Ends every descriptor the connection opened, as Release would.
  void ReleaseConnection(uint64_t conn);
  // Open descriptors (for tests and the debug report).
  size_t OpenDescriptors() const;

  bool FakeOwner = false;
  bool MfSymlinks = false;
  // The most descriptors one connection holds open at once; an open past it answers EMFILE.
  size_t MaxHandlesPerConnection = 8192;

#define NORVAK_PATHFS_CALL(Name, Req, Resp) \
  grpc::Status Name(grpc::ServerContext* ctx, const pb::Req* req, pb::Resp* resp) override;
  NORVAK_PATHFS_MESSAGE_CALLS(NORVAK_PATHFS_CALL)
  NORVAK_PATHFS_CALL(Read, ReadRequest, ReadResponse)
  NORVAK_PATHFS_CALL(Write, WriteRequest, WriteResponse)
#undef NORVAK_PATHFS_CALL

  // Reads what req asks of its descriptor into room(n), room for the n bytes the file holds
  // there (not asked when there are none); answers the bytes read, status set.
  size_t ReadInto(const pb::ReadRequest& req, const std::function<char*(size_t)>& room, pb::Status* status);

  // Writes data (size bytes in pieces) at offset of descriptor fd; resp answers.
  void WriteFrom(const std::string& fd, uint64_t offset, const std::vector<std::string_view>& data, size_t size,
                 pb::WriteResponse* resp);

  // The service to serve: every call of the file service, a read's answer and a write's
  // request in their wire form (ReadResponseBytes, ParseWriteCall), the others as their
  // messages. The bytes on the wire are the generated service's.
  grpc::Service& Wire();

 private:
  friend Option WithPathChanges(std::shared_ptr<PathChanges>);
  friend Option WithJunctionWatcher(std::shared_ptr<JunctionWatcher>);
  friend Option WithPathController(std::shared_ptr<PathController>);
  friend std::shared_ptr<Server> NewServer(std::string, std::vector<Option>);

  struct OpenFile {
    std::string handle;
    std::shared_ptr<platform::File> file;
    bool hasWrite = false;
    std::string path;
    uint64_t conn = 0;
  };

  base::Result<std::string> HostPath(const std::string& name);
  std::string MakeHandle();
  // False, adding nothing, when the connection holds its most descriptors already.
  bool Add(const OpenFile& f);
  // Whether the connection holds its most descriptors: Open and Create refuse before they
  // touch the host.
  bool AtHandleLimit(uint64_t conn) const;
  // Open and Create once the host path is approved: opens it with flag for the call's
  // connection, within the descriptor limit, and keeps its descriptor; a writer's change
  // notices bracket the descriptor's life.
  void OpenAndKeep(grpc::ServerContext* ctx, const std::string& host, int32_t flag, bool writes, pb::Status* status,
                   std::string* handle);
  // Open and Create once the host file is open: its descriptor, or EMFILE.
  void Keep(uint64_t conn, std::shared_ptr<platform::File> file, bool has_write, const std::string& path,
            pb::Status* status, std::string* handle);
  bool Get(const std::string& handle, OpenFile& out) const;
  bool Delete(const std::string& handle, OpenFile& out);
  std::shared_ptr<platform::File> GetByPath(const std::string& path, bool need_write) const;
  void EndOpenFile(const OpenFile& f);
  base::Error Removal(const std::string& path);

  std::string dir_;
  std::shared_ptr<PathChanges> pathChanges_;
  PathController* pathController_ = this;
  std::shared_ptr<PathController> ownedController_;
  std::shared_ptr<JunctionWatcher> junctionWatcher_;
  ConnectionOf connectionOf_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, OpenFile> fds_;
  std::unordered_map<uint64_t, size_t> perConnection_;
  std::unique_ptr<grpc::Service> wire_;
};

// A server with the given root and options applied in order.
std::shared_ptr<Server> NewServer(std::string dir, std::vector<Option> options = {});

}  // namespace norvak::grpcfuse::server
