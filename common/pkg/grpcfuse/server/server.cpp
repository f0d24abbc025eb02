/*
 * Connects the wire to the server's methods and keeps what those methods share. WireService
 * forwards most calls to the Server method of the same name, while Read and Write go through
 * ReadInto and WriteFrom so that file data stays in gRPC slices. Host failures become Linux
 * numbers in ToStatus, and a request's name becomes a host path in HostPath, through the path
 * controller. An opened file goes through Keep into the descriptor table, stored with its
 * connection, until Delete or ReleaseConnection takes it out. The table and the counts per
 * connection change together under lock_; handle numbers come from a process-wide counter with its
 * own mutex.
 */
#include "common/pkg/grpcfuse/server/server.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/grpcfuse/linux/errno.h"
#include "common/pkg/grpcfuse/server/internal.h"
#include "common/pkg/grpcfuse/server/wire.h"
#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"

namespace norvak::grpcfuse::server {
namespace {
// A read's answer as the wire carries it (ReadResponseBytes): the data read straight into a
// slice that goes out as it is, neither zero-filled first nor copied again to serialise it.
struct ReadAnswer {
  // The whole serialised response, the status included, not the file data alone.
  grpc::ByteBuffer bytes;
};
}  // namespace
}  // namespace norvak::grpcfuse::server

// A write's request comes in its wire form, its data left in the slices it came in (the
// parse copied the MiB into the message).
template <>
class grpc::SerializationTraits<norvak::grpcfuse::server::WriteCall, void> {
 public:
  // gRPC picks this by the request type with which the Write method is registered.
  static grpc::Status Deserialize(grpc::ByteBuffer* bb, norvak::grpcfuse::server::WriteCall* call) {
    // The refusals of the message's own parse, in its words.
    if (!bb->Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "Couldn't initialize byte buffer reader");
    grpc::Status st = norvak::grpcfuse::server::ParseWriteCall(*bb, call)
                          ? grpc::Status::OK
                          : grpc::Status(grpc::StatusCode::INTERNAL, call->fields.InitializationErrorString());
    // Emptied whether or not the parse succeeded. The call's data are only views, so the call
    // itself must keep alive what they point into.
    bb->Clear();
    return st;
  }
};

template <>
class grpc::SerializationTraits<norvak::grpcfuse::server::ReadAnswer, void> {
 public:
  // The assignment gives bb references of its own, and own_buffer says so; left false, gRPC would
  // duplicate the buffer before sending it.
  static grpc::Status Serialize(const norvak::grpcfuse::server::ReadAnswer& a, grpc::ByteBuffer* bb,
                                bool* own_buffer) {
    *bb = a.bytes;  // references the slices
    *own_buffer = true;
    return grpc::Status::OK;
  }
};

namespace norvak::grpcfuse::server {

namespace winfs = ::norvak::platform::winfs;
using linux::Errno;
using namespace internal;

namespace {

// One counter for the whole process: descriptors are never reused while it runs.
std::mutex g_counterMu;
// Guarded by g_counterMu and shared by all servers of the process, so no two of them give out the
// same handle.
uint64_t g_counter = 0;

}  // namespace

// The first test that matches decides, so their order is part of the mapping. A bare
// ERROR_DIR_NOT_EMPTY is caught by the exists class and answers 17, while platform::ErrDirNotEmpty
// gets as far as its own test and answers 39.
int32_t ToStatus(const base::Error& err) {
  if (!err) return 0;
  // A name Windows rejects as malformed can belong to no file there, so it answers like a missing
  // one.
  if (platform::IsNotExistClass(err) || winfs::WinErrorCodeOf(err) == winfs::ERROR_INVALID_NAME)
    return linux::Code(Errno::kENOENT);
  if (platform::IsExistClass(err)) return linux::Code(Errno::kEEXIST);
  if (platform::IsPermissionClass(err)) return linux::Code(Errno::kEPERM);
  if (err == base::ErrInvalid) return linux::Code(Errno::kEINVAL);
  if (err == base::ErrFileClosed) return linux::Code(Errno::kEBADF);
  // The end of a file is a short answer and not a failure; an operation Windows has no counterpart
  // for, such as a change of owner, is reported as done.
  if (err == base::ErrEOF || platform::IsNotSupportedOnWindows(err)) return 0;
  // Refusals of our own that the Windows side has no number for.
  if (base::Is(err, mfsymlink::ErrNameTooLong)) return linux::Code(Errno::kENAMETOOLONG);
  if (base::Is(err, platform::ErrDirNotEmpty)) return linux::Code(Errno::kENOTEMPTY);
  if (platform::IsSharingViolation(err)) {
    Log().Infof("returning EBUSY due to %+v", err);
    return linux::Code(Errno::kEBUSY);
  }
  // The type is logged because the same Windows number can map differently depending on the error
  // that wraps it.
  Log().Warnf("Unable to map error to Linux FUSE errno: %+v (type was %s)", err, TypeName(err));
  return linux::Code(Errno::kEIO);
}

std::string VMToHost(std::string_view name) { return MapName<true>(name); }
// Not a strict inverse of VMToHost: an invalid byte such as 0xFF comes out as U+FFFD.
std::string HostToVM(std::string_view name) { return MapName<false>(name); }

Option WithFakeOwner() {
  return [](Server& s) { s.FakeOwner = true; };
}
Option WithMfSymlinks() {
  return [](Server& s) { s.MfSymlinks = true; };
}
// Replaces the no-op set by NewServer. It must not be null, as the server calls it without a
// check.
Option WithPathChanges(std::shared_ptr<PathChanges> changes) {
  return [changes](Server& s) { s.pathChanges_ = changes; };
}
Option WithJunctionWatcher(std::shared_ptr<JunctionWatcher> watcher) {
  return [watcher](Server& s) { s.junctionWatcher_ = watcher; };
}
Option WithPathController(std::shared_ptr<PathController> controller) {
  return [controller](Server& s) {
    // Ownership is kept apart from the pointer in use, because by default that pointer is the
    // server itself, which must not own itself.
    s.ownedController_ = controller;
    s.pathController_ = controller.get();
  };
}

namespace {

// The file service as its generated class registers it (the same names, one unary method
// each), but for Read's answer and Write's request, which keep their data in slices.
class WireService final : public grpc::Service {
 public:
  explicit WireService(Server* s) {
#define NORVAK_PATHFS_CALL(Name, Req, Resp)                                                 \
  Add<pb::Req, pb::Resp>("/pb.PathFS/" #Name, s,                                            \
                         [](Server* s, grpc::ServerContext* c, const pb::Req* q, pb::Resp* r) { \
                           return s->Name(c, q, r);                                         \
                         });
    // A method left out of this list, and not added by hand below, would be answered as
    // unimplemented.
    NORVAK_PATHFS_MESSAGE_CALLS(NORVAK_PATHFS_CALL)
#undef NORVAK_PATHFS_CALL
    Add<WriteCall, pb::WriteResponse>("/pb.PathFS/Write", s, [](Server* s, grpc::ServerContext*, const WriteCall* q,
                                                                pb::WriteResponse* r) {
      // A failed write is told in r's own status; the gRPC status stays OK, as the call itself
      // went through.
      s->WriteFrom(q->fields.filedescriptor(), q->fields.offset(), q->data, q->size, r);
      return grpc::Status::OK;
    });
    Add<pb::ReadRequest, ReadAnswer>("/pb.PathFS/Read", s, [](Server* s, grpc::ServerContext*, const pb::ReadRequest* q,
                                                                ReadAnswer* a) {
      grpc::Slice data;
      pb::Status status;
      // The pointer is taken from data after the assignment, since gRPC keeps short slices inside
      // the Slice object. When there is nothing to read, room is not asked and data stays empty.
      const size_t got = s->ReadInto(*q, [&data](size_t n) {
        data = grpc::Slice(n);  // not filled: the read fills what it answers
        return reinterpret_cast<char*>(const_cast<uint8_t*>(data.begin()));
      }, &status);
      // Only the bytes read may go out: if room was made for 100 and 10 came, the other 90 were
      // never filled.
      a->bytes = ReadResponseBytes(got == data.size() ? data : data.sub(0, got), status);
      return grpc::Status::OK;
    });
  }

 private:
  template <typename Req, typename Resp>
  void Add(const char* name, Server* s,
           std::function<grpc::Status(Server*, grpc::ServerContext*, const Req*, Resp*)> f) {
    // The service owns the method, and the method owns its handler. The handler keeps s as a plain
    // pointer, so the server must outlive the calls.
    AddMethod(new grpc::internal::RpcServiceMethod(name, grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new grpc::internal::RpcMethodHandler<Server, Req, Resp>(f, s)));
  }
};

}  // namespace

Server::Server(std::string dir) : dir_(std::move(dir)), wire_(std::make_unique<WireService>(this)) {}
Server::~Server() = default;

grpc::Service& Server::Wire() { return *wire_; }

// The no-ops go in before the options, so both pointers are set even with no options given, and a
// later option overrides an earlier one.
std::shared_ptr<Server> NewServer(std::string dir, std::vector<Option> options) {
  auto s = std::make_shared<Server>(std::move(dir));
  s->pathChanges_ = std::make_shared<NoopPathChanges>();
  s->junctionWatcher_ = std::make_shared<NoopJunctionWatcher>();
  for (auto& o : options) o(*s);
  return s;
}

// ---- default path controller ----

bool PathController::HidesEntry(const std::string& path) { return platform::IsNotExistClass(Approve(path)); }

// HostPath has already run the name through VMToHost. Without a root the name is itself a full
// path, so the mapping is undone, which restores a drive's colon.
base::Result<std::string> Server::GetServerPath(const std::string& root, const std::string& name) {
  if (!root.empty()) return JoinHost(root, name);
  return HostToVM(name);
}

base::Error Server::Approve(const std::string& path) {
  std::string rel;
  if (dir_.empty()) {
    rel = path;
  } else if (::norvak::platform::IsBelow(path, dir_, '\\') || path == dir_) {
    // With a root of C:\share, the path C:\share\a leaves "a". For the root itself the start would
    // lie one past the end, where substr throws, so it is held to the size and leaves an empty
    // rest.
    rel = path.substr(std::min(path.size(), dir_.size() + 1));
  } else {
    return base::ErrNotExist;
  }
  // Cleaned before the test, so that a\..\..\x shows itself as ..\x and is refused, while a\..\b
  // is just b.
  rel = ::norvak::platform::WindowsClean(rel.empty() ? "." : rel);
  if (rel.starts_with("..")) return base::ErrNotExist;
  return {};
}

// ---- descriptor table ----

base::Result<std::string> Server::HostPath(const std::string& name) {
  if (dir_.empty() && name.empty()) return std::string(platform::kEmptyPath);
  return pathController_->GetServerPath(dir_, VMToHost(name));
}

std::string Server::MakeHandle() {
  std::lock_guard lock(g_counterMu);
  return std::to_string(g_counter++);
}

// Count and insertion share one exclusive lock, so two opens at once cannot both take the last
// place. AtHandleLimit is only an early look; this check decides.
bool Server::Add(const OpenFile& f) {
  std::unique_lock lock(lock_);
  size_t& held = perConnection_[f.conn];
  if (held >= MaxHandlesPerConnection) return false;
  ++held;
  fds_[f.handle] = f;
  return true;
}

// Hands out a copy, whose shared pointer keeps the host file open even if the descriptor is
// released during the call.
bool Server::Get(const std::string& handle, OpenFile& out) const {
  std::shared_lock lock(lock_);
  auto it = fds_.find(handle);
  if (it == fds_.end()) return false;
  out = it->second;
  return true;
}

// Of two releases of one handle only one gets true, so a writer's end is announced once.
bool Server::Delete(const std::string& handle, OpenFile& out) {
  std::unique_lock lock(lock_);
  auto it = fds_.find(handle);
  if (it == fds_.end()) return false;
  out = std::move(it->second);
  fds_.erase(it);
  // A count that falls to zero is dropped, so the map does not grow with connections that have
  // come and gone.
  if (auto held = perConnection_.find(out.conn); held != perConnection_.end() && --held->second == 0)
    perConnection_.erase(held);
  return true;
}

// Looks through the descriptors of all connections for the exact path text; with several matches,
// whichever comes first in the unordered table is returned.
std::shared_ptr<platform::File> Server::GetByPath(const std::string& path, bool need_write) const {
  std::shared_lock lock(lock_);
  for (const auto& [_, f] : fds_) {
    if (f.path == path && (!need_write || f.hasWrite)) return f.file;
  }
  return nullptr;
}

bool Server::AtHandleLimit(uint64_t conn) const {
  std::shared_lock lock(lock_);
  auto it = perConnection_.find(conn);
  return it != perConnection_.end() && it->second >= MaxHandlesPerConnection;
}

// Takes over a file that is already open, and for a writer also the duty to end its change notice:
// a refusal ends it here, since no descriptor remains to do it later.
void Server::Keep(uint64_t conn, std::shared_ptr<platform::File> file, bool has_write, const std::string& path,
                  pb::Status* status, std::string* handle) {
  OpenFile of{std::string(), std::move(file), has_write, path, conn};
  bool kept = false;
  if (InDescriptorReserve(*of.file)) {
    Log().Warnf("refusing to open %s: the process is near its descriptor limit", path);
  } else {
    of.handle = MakeHandle();
    kept = Add(of);
    if (!kept) Log().Warnf("refusing to open %s: the connection holds %d file descriptors", path, MaxHandlesPerConnection);
  }
  if (!kept) {
    // The host file closes as its last reference goes.
    if (has_write) pathChanges_->AfterEndWriting(path);
    Set(status, Errno::kEMFILE);
    return;
  }
  *handle = of.handle;
}

void Server::EndOpenFile(const OpenFile& f) {
  if (f.hasWrite) pathChanges_->AfterEndWriting(f.path);
  // The host handle closes when the last call still using it is done.
}

// Collects the descriptors under the lock but sends the notices after it is let go, so a slow
// listener or a closing file does not hold up other calls.
void Server::ReleaseConnection(uint64_t conn) {
  std::vector<OpenFile> gone;
  {
    std::unique_lock lock(lock_);
    for (auto it = fds_.begin(); it != fds_.end();) {
      if (it->second.conn == conn) {
        gone.push_back(std::move(it->second));
        it = fds_.erase(it);
      } else {
        ++it;
      }
    }
    perConnection_.erase(conn);
  }
  if (!gone.empty()) Log().Infof("connection closed: releasing %d file descriptors", gone.size());
  for (const auto& f : gone) EndOpenFile(f);
}

size_t Server::OpenDescriptors() const {
  std::shared_lock lock(lock_);
  return fds_.size();
}

base::Error Server::Removal(const std::string& path) { return platform::Remove(path); }

}  // namespace norvak::grpcfuse::server
