/*
 * Turns FUSE requests into protobuf calls to a file server, and the answers back into kernel
 * status codes and attributes. GrpcFs handles requests by path; an open or create gives a
 * grpcFile, which sends what it forwards on the lane its descriptor came from. Both go through
 * Connection, which keeps a small pool of lanes, each a gRPC channel with its stub. Around a
 * write, Begin registers the call and waits until the lane is connected, and End records how it
 * went. Connection's mu_ guards the lanes, the running calls and the loss and outage state, and is
 * not held while waiting for a connection or an answer.
 */
#include "common/pkg/grpcfuse/client/client.h"

#include <errno.h>
#include <sys/stat.h>
#include <grpcpp/impl/client_unary_call.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/grpcfuse/client/wire.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/logger/logger.h"

namespace norvak::grpcfuse::client {

namespace {

// Allocated once, on first use, and never freed, so it can still be used while other statics are
// being destroyed.
const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("grpcfuse.client"));
  return *log;
}

// One remote call. Once connected it has no deadline (an interrupted kernel request does not
// cancel the host's work); only the wait for a connection is bounded.
template <class Req, class Resp, class Method>
bool Call(Connection& conn, Method method, const Req& req, Resp* resp, grpc::Status* st,
          const Connection::LaneRef& on = nullptr, Connection::LaneRef* used = nullptr) {
  // A null `on` leaves the choice of lane to the connection. `used` gives back the lane that was
  // taken, which Open and Create pass on to the file they make.
  return conn.Call(method, req, resp, st, on, used);
}

// What a failed call answers the kernel: an unreachable host is logged once per outage by the
// connection, any other failure here, with the request.
template <class... A>
Status Failed(const grpc::Status& st, std::string_view format, const A&... args) {
  // The error text is added as the last argument, so each format needs one placeholder more than
  // the arguments its caller passes: "Chmod %s %d failed with %v" takes a path and a mode, and the
  // text fills the %v.
  if (Connection::Unreachable(st)) return kUnreachable;
  Log().Errorf(format, args..., st.error_message());
  return EIO;
}

// The status of an answer; an answer without one cannot be trusted.
template <class Resp>
Status StatusOf(const Resp& resp) {
  // The server's code goes to the kernel unchanged, so it has to be an errno value;
  // GrpcFs::GetAttr relies on this when it compares a status with ENOENT.
  return resp.has_status() ? Status(resp.status().code()) : Status(EIO);
}

// Runs a call whose answer is only a status, on a file's connection or any; a failed call is
// logged and becomes EIO.
template <class Req, class Resp, class Method, class... A>
Status StatusCall(Connection& remote, const Connection::LaneRef& on, Method method, const Req& req,
                  std::string_view format, const A&... args) {
  // Two things can go wrong separately: st says whether the call itself went through, and resp
  // carries what the file operation answered. Only a failure of the first kind is logged; a
  // refusal such as ENOENT goes to the kernel without a log line.
  Resp resp;
  grpc::Status st;
  if (!Call(remote, method, req, &resp, &st, on)) return Failed(st, format, args...);
  return StatusOf(resp);
}

std::string Str(std::string_view s) { return std::string(s); }

// A read's answer as the reply's data: the kernel's reply is written straight from the
// message, which lives until then, instead of from a copy in the request's buffer.
class readReply final : public fuse::ReadResult {
 public:
  explicit readReply(size_t max) : max_(max) {}
  // The buffer offered is ignored. The span returned points into resp, so neither resp nor this
  // object may change or go away while the reply is being written.
  std::pair<std::span<const uint8_t>, Status> Bytes(std::span<uint8_t>) override {
    const std::string& d = resp.data();
    return {{reinterpret_cast<const uint8_t*>(d.data()), Size()}, fuse::OK};
  }
  void Done() override {}
  // The answer is cut to the length the kernel asked for: with max_ 4096, an answer of 5000 bytes
  // gives 4096 and one of 100 bytes gives 100, a short read.
  size_t Size() const override { return std::min(max_, resp.data().size()); }

  pb::ReadResponse resp;

 private:
  size_t max_;
};

// A file open on the server, known there by the descriptor string in fd_. Each method that changes
// the file drops the attributes kept from its creation before it sends anything, so even a change
// that fails leaves the next GetAttr to ask the host.
class grpcFile final : public fuse::nodefs::File {
 public:
  grpcFile(std::optional<pb::Context> ctx, const GrpcFs* fs, std::string fd, Connection::LaneRef lane,
           std::optional<fuse::Attr> made = {})
      : ctx_(std::move(ctx)), fs_(fs), fd_(std::move(fd)), lane_(std::move(lane)), made_(made) {}

  Status Allocate(uint64_t off, uint64_t size, uint32_t mode) override {
    (void)takeMade();
    pb::AllocateFileDescriptorRequest r;
    r.set_filedescriptor(fd_);
    r.set_mode(mode);
    r.set_offset(off);
    r.set_length(size);
    return StatusCall<pb::AllocateFileDescriptorRequest, pb::AllocateResponse>(
        fs_->conn(), lane_, &pb::PathFS::StubInterface::AllocateFileDescriptor, r,
        "AllocateFileDescriptor %s %d %d failed with %v, returning EIO", fd_, off, size);
  }
  Status Chmod(uint32_t perms) override {
    (void)takeMade();
    pb::ChmodFileDescriptorRequest r;
    r.set_filedescriptor(fd_);
    r.set_mode(perms);
    Status s = StatusCall<pb::ChmodFileDescriptorRequest, pb::ChmodResponse>(
        fs_->conn(), lane_, &pb::PathFS::StubInterface::ChmodFileDescriptor, r,
        "ChmodFileDescriptor %s %d failed with %v, returning EIO", fd_, perms);
    // The mode is kept against the attributes the host reports after the change, so they are asked
    // for again, through hostAttr because GetAttr would lay the kept modes over them. If that
    // question fails, nothing is kept and the chmod still counts as done.
    fuse::Attr host;
    if (s.Ok() && hostAttr(&host).Ok()) fs_->KeptModes().Keep(host, perms);
    return s;
  }
  Status Chown(uint32_t uid, uint32_t gid) override {
    (void)takeMade();
    pb::ChownFileDescriptorRequest r;
    r.set_filedescriptor(fd_);
    // The ids travel as signed 32-bit numbers: 4294967295, which chown uses for "leave as it is",
    // goes out as -1.
    r.set_uid(static_cast<int32_t>(uid));
    r.set_gid(static_cast<int32_t>(gid));
    return StatusCall<pb::ChownFileDescriptorRequest, pb::ChownResponse>(
        fs_->conn(), lane_, &pb::PathFS::StubInterface::ChownFileDescriptor, r,
        "ChownFileDescriptor %s %d %d failed with %v, returning EIO", fd_, uid, gid);
  }
  // Write returns only after the server has answered, so no written data is waiting here. Linux
  // takes ENOSYS in answer to a FUSE flush as success and stops sending flushes.
  Status Flush() override {
    Log().Warnf("ENOSYS: grpcFile.Flush fd=%s", fd_);
    return ENOSYS;
  }
  Status Fsync(int flags) override {
    Log().Warnf("ENOSYS: grpcFile.Fsync fd=%s flags=%d", fd_, flags);
    return ENOSYS;
  }
  Status GetAttr(fuse::Attr* out) override {
    // Attributes kept from the creation go out without a call and without Apply, as GrpcFs::Create
    // has already applied the kept modes to them. Only an answer from the host needs Apply.
    if (auto made = takeMade()) {
      *out = *made;
      return fuse::OK;
    }
    Status s = hostAttr(out);
    if (s.Ok()) fs_->KeptModes().Apply(out);
    return s;
  }
  // The attributes as the host answers them.
  Status hostAttr(fuse::Attr* out) {
    pb::GetAttrFileDescriptorRequest r;
    r.set_filedescriptor(fd_);
    // This is the caller who opened the file, not the one asking now.
    if (ctx_) *r.mutable_context() = *ctx_;
    pb::GetAttrResponse resp;
    grpc::Status st;
    if (!Call(fs_->conn(), &pb::PathFS::StubInterface::GetAttrFileDescriptor, r, &resp, &st, lane_))
      return Failed(st, "GetAttr %s failed with %v, returning EIO", fd_);
    Status s = StatusOf(resp);
    if (!s.Ok()) return s;
    // An OK status that comes without attributes, or without their owner, becomes EIO instead of a
    // file described by zeros.
    return ToFuseAttr(out, resp) ? fuse::OK : Status(EIO);
  }
  Status GetLk(uint64_t owner, const fuse::FileLock*, uint32_t flags, fuse::FileLock*) override {
    Log().Warnf("EENOSYS: grpcFile.GetLk fd=%s, owner=%d, flags=%x", fd_, owner, flags);
    return ENOSYS;
  }
  Status SetLk(uint64_t owner, const fuse::FileLock*, uint32_t flags) override {
    Log().Warnf("ENOSYS: grpcFile.SetLk fd=%s, owner=%d, flags=%x", fd_, owner, flags);
    return ENOSYS;
  }
  Status SetLkw(uint64_t owner, const fuse::FileLock*, uint32_t flags) override {
    Log().Warnf("ENOSYS: grpcFile.SetLkw fd=%s, owner=%d, flags=%x", fd_, owner, flags);
    return ENOSYS;
  }
  File* InnerFile() override { return nullptr; }
  std::pair<std::unique_ptr<fuse::ReadResult>, Status> Read(std::span<uint8_t> dest, int64_t off) override {
    pb::ReadRequest r;
    r.set_filedescriptor(fd_);
    r.set_offset(static_cast<uint64_t>(off));
    r.set_len(static_cast<uint32_t>(dest.size()));
    // The answer is parsed directly into the reply object, which is then handed to the kernel's
    // side, so the data read is not copied on the way.
    auto result = std::make_unique<readReply>(dest.size());
    grpc::Status st;
    if (!Call(fs_->conn(), &pb::PathFS::StubInterface::Read, r, &result->resp, &st, lane_))
      return {nullptr, Failed(st, "Read %s offset %d len %d failed with %v, returning EIO", fd_, off, dest.size())};
    Status s = StatusOf(result->resp);
    // A refusal by the server comes back with a result object beside the error, a failed call with
    // a null one. The status decides in both cases, not the pointer.
    return {std::move(result), s};
  }
  void Release() override {
    pb::ReleaseRequest r;
    r.set_filedescriptor(fd_);
    pb::ReleaseResponse resp;
    grpc::Status st;
    // There is no status to return, so a failure can only be logged, and an unreachable host is
    // left out because the connection logs each outage itself. The release has to go out on lane_,
    // where the host holds the descriptor.
    if (!Call(fs_->conn(), &pb::PathFS::StubInterface::Release, r, &resp, &st, lane_) && !Connection::Unreachable(st))
      Log().Errorf("while Releasing file descriptor %s: %v", fd_, st.error_message());
  }
  void SetInode(fuse::nodefs::Inode*) override {}
  std::string String() override { return "grpcFile(" + fd_ + ")"; }
  Status Truncate(uint64_t size) override {
    (void)takeMade();
    pb::TruncateFileDescriptorRequest r;
    r.set_filedescriptor(fd_);
    r.set_size(size);
    return StatusCall<pb::TruncateFileDescriptorRequest, pb::TruncateResponse>(
        fs_->conn(), lane_, &pb::PathFS::StubInterface::TruncateFileDescriptor, r,
        "TruncateFileDescriptor %s %d failed with %v, returning EIO", fd_, size);
  }
  Status Utimens(fuse::nodefs::OptionalTime atime, fuse::nodefs::OptionalTime mtime) override {
    (void)takeMade();
    pb::UtimensFileDescriptorRequest r;
    r.set_filedescriptor(fd_);
    r.set_atime(UnixNanos(atime));
    r.set_mtime(UnixNanos(mtime));
    return StatusCall<pb::UtimensFileDescriptorRequest, pb::UtimensResponse>(
        fs_->conn(), lane_, &pb::PathFS::StubInterface::UtimensFileDescriptor, r,
        "UtimensFileDescriptor %s %d %d failed with %v, returning EIO", fd_, r.atime(), r.mtime());
  }
  std::pair<uint32_t, Status> Write(std::span<const uint8_t> data, int64_t off) override {
    (void)takeMade();
    pb::WriteResponse resp;
    grpc::Status st;
    // The kernel's request buffer is sent as it is, held until the transport is done with it.
    if (!fs_->conn().Write(lane_, fd_, data, static_cast<uint64_t>(off), &resp, &st, fuse::RetainInput(data)))
      return {0, Failed(st, "Write %s offset %d len %d failed with %v, returning EIO", fd_, off, data.size())};
    // The count is the server's and not data.size(), so a short write reaches the kernel as a
    // short one.
    return {resp.nbytes(), StatusOf(resp)};
  }

 private:
  // The attributes a create answered, for the kernel's question that follows at once; only
  // once, and never after a change through the file: every later question must see what the
  // writes since made of it.
  std::optional<fuse::Attr> takeMade() {
    // Taking and emptying are one step under the lock: of two threads asking at once, one gets the
    // attributes and the other gets nothing and asks the host.
    std::lock_guard l(madeMu_);
    return std::exchange(made_, std::nullopt);
  }

  std::optional<pb::Context> ctx_;
  // Not owned: the GrpcFs, with its connection and its kept modes, has to outlive every file it
  // has opened.
  const GrpcFs* fs_;
  std::string fd_;
  // The connection the descriptor came on, which the host keeps it for.
  Connection::LaneRef lane_;
  std::mutex madeMu_;
  std::optional<fuse::Attr> made_;
};

// The value of FOPEN_KEEP_CACHE in Linux's FUSE interface: opening the file does not drop the
// pages the kernel has already cached for it.
constexpr uint32_t kKeepCache = 2;

// The common end of Open and Create. A refused answer gives a null file and the server's status.
// Otherwise the new grpcFile takes over the lane the answer came on, with a copy of the caller's
// context, and WithFlags carries the open flags around it. `made` is given only by Create, and is
// empty when the server sent no usable attributes.
template <class Resp>
std::pair<std::shared_ptr<fuse::nodefs::File>, Status> OpenResult(const GrpcFs* fs, const pb::Context& ctx,
                                                                  const Resp& resp, uint32_t flags,
                                                                  Connection::LaneRef lane,
                                                                  std::optional<fuse::Attr> made = {}) {
  Status s = StatusOf(resp);
  if (!s.Ok()) return {nullptr, s};
  auto f = std::make_shared<grpcFile>(ctx, fs, resp.filedescriptor(), std::move(lane), made);
  return {std::make_shared<fuse::nodefs::WithFlags>(f, "", kKeepCache, flags), fuse::OK};
}

}  // namespace

// A time 1.5 seconds past its clock's epoch gives 1500000000. An absent time gives 0, the same
// number as the epoch itself.
int64_t UnixNanos(const fuse::nodefs::OptionalTime& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

bool ToFuseAttr(fuse::Attr* out, const pb::GetAttrResponse& resp) {
  return resp.has_attr() && ToFuseAttr(out, resp.attr());
}

bool ToFuseAttr(fuse::Attr* out, const pb::Attr& a) {
  // The owner is a message of its own and can be missing; read anyway it would give uid 0, making
  // root the owner. *out is not touched in that case, while on success it is cleared first, so
  // nothing from an earlier use stays in it.
  if (!a.has_owner()) return false;
  *out = fuse::Attr{};
  out->Ino = a.ino();
  out->Size = a.sizeattr();
  out->Blocks = a.blocks();
  out->Atime = a.atime();
  out->Mtime = a.mtime();
  out->Ctime = a.ctime();
  out->Atimensec = a.atimensec();
  out->Mtimensec = a.mtimensec();
  out->Ctimensec = a.ctimensec();
  out->Mode = a.mode();
  out->Nlink = a.nlink();
  out->Owner.Uid = a.owner().uid();
  out->Owner.Gid = a.owner().gid();
  out->Rdev = a.rdev();
  out->Blksize = a.blksize();
  out->Padding = a.padding();
  return true;
}

pb::Context GrpcFs::CallerContext(const fuse::Caller* caller) const {
  pb::Context c;
  auto* owner = c.mutable_owner();
  // A request without a caller goes out as uid and gid 0 with the pid left unset. The owner is
  // present in the message either way, and so is the export id.
  if (caller) {
    owner->set_uid(caller->Owner.Uid);
    owner->set_gid(caller->Owner.Gid);
    c.set_pid(caller->Pid);
  } else {
    owner->set_uid(0);
    owner->set_gid(0);
  }
  c.set_export_(exportID_);
  return c;
}

// Usable only inside GrpcFs members, since it calls CallerContext. It evaluates ctx twice and
// accepts a null one.
#define NORVAK_CALLER(ctx) CallerContext((ctx) ? &(ctx)->Caller : nullptr)

Status GrpcFs::Access(std::string_view path, uint32_t mode, fuse::Context*) {
  Log().Warnf("ENOSYS: Access %s %x", path, mode);
  return ENOSYS;
}

Status GrpcFs::Chmod(std::string_view path, uint32_t mode, fuse::Context* ctx) {
  pb::ChmodRequest r;
  r.set_name(Str(path));
  r.set_mode(mode);
  *r.mutable_context() = NORVAK_CALLER(ctx);
  Status s = StatusCall<pb::ChmodRequest, pb::ChmodResponse>(*conn_, nullptr, &pb::PathFS::StubInterface::Chmod, r,
                                                             "Chmod %s %d failed with %v, returning EIO", path, mode);
  if (!s.Ok()) return s;
  // As for an open file, the mode is kept against the host's own answer, and a failure to get that
  // answer does not turn the successful chmod into an error. host holds a value whenever st is Ok.
  if (auto [host, st] = hostAttr(path, ctx); st.Ok()) modes_.Keep(*host, mode);
  return s;
}

Status GrpcFs::Chown(std::string_view path, uint32_t uid, uint32_t gid, fuse::Context* ctx) {
  pb::ChownRequest r;
  r.set_name(Str(path));
  r.set_uid(static_cast<int32_t>(uid));
  r.set_gid(static_cast<int32_t>(gid));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::ChownRequest, pb::ChownResponse>(
      *conn_, nullptr, &pb::PathFS::StubInterface::Chown, r,
      "Chown %s %d %d failed with %v, returning EIO", path, uid, gid);
}

std::pair<std::shared_ptr<fuse::nodefs::File>, Status> GrpcFs::Create(std::string_view path, uint32_t flags,
                                                                      uint32_t mode, fuse::Context* ctx) {
  pb::CreateRequest r;
  r.set_name(Str(path));
  r.set_flags(flags);
  r.set_mode(mode);
  *r.mutable_context() = NORVAK_CALLER(ctx);
  pb::CreateResponse resp;
  grpc::Status st;
  Connection::LaneRef lane;
  if (!Call(*conn_, &pb::PathFS::StubInterface::Create, r, &resp, &st, nullptr, &lane))
    return {nullptr, Failed(st, "Create %s flags %d mode %d failed with %v, returning EIO", path, flags, mode)};
  // Checked here and not left to OpenResult, so that a refused create leaves no mode recorded for
  // the path.
  if (!StatusOf(resp).Ok()) return {nullptr, StatusOf(resp)};
  // The mode asked for is recorded under the path before Made sees the first attributes for it.
  // When the answer carries none, the next GetAttr by path that the host answers makes the Made
  // call instead.
  modes_.Created(std::string(path), mode);
  // A server that answers the attributes spares the call that would ask for them.
  std::optional<fuse::Attr> attr;
  if (fuse::Attr a; resp.has_attr() && ToFuseAttr(&a, resp.attr())) {
    modes_.Made(path, a);
    modes_.Apply(&a);
    attr = a;
  }
  return OpenResult(this, r.context(), resp, flags, std::move(lane), attr);
}

std::pair<std::optional<fuse::Attr>, Status> GrpcFs::GetAttr(std::string_view path, fuse::Context* ctx) {
  // Match tells whether this is one of the mount's own calls, made so that the kernel notifies its
  // watchers, and of which kind. For a creation the first lookup gets ENOENT, which makes the
  // kernel go on to Mkdir, Mknod or Symlink; these call Made, and from then on the lookup is
  // answered with the host's attributes.
  const auto own = events_.Match(ctx, path);
  // The node of a creation is not there until the kernel has asked to make it.
  if (own == EventCalls::Kind::kCreate && !events_.IsMade()) return {std::nullopt, ENOENT};
  auto got = hostAttr(path, ctx);
  if (got.second == ENOENT && own == EventCalls::Kind::kRemove) {
    // What the host removed is still there for the removal that tells the watchers: a file,
    // as much as the kernel needs to remove it.
    fuse::Attr gone{};
    // The file type has to be there: Linux rejects a lookup answer whose mode has none.
    gone.Mode = S_IFREG | 0644;
    gone.Nlink = 1;
    return {gone, fuse::OK};
  }
  // The attributes are set only on success, so errors pass through as they are. Apply changes the
  // value inside got, which is the one returned.
  if (got.first) {
    modes_.Made(path, *got.first);
    modes_.Apply(&*got.first);
  }
  return got;
}

// The host's own answer for a path, before any kept mode is applied; Chmod and GetAttr both depend
// on getting it in that form. The attributes are present exactly when the status is OK.
std::pair<std::optional<fuse::Attr>, Status> GrpcFs::hostAttr(std::string_view path, fuse::Context* ctx) {
  pb::GetAttrPathRequest r;
  r.set_name(Str(path));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  pb::GetAttrResponse resp;
  grpc::Status st;
  if (!Call(*conn_, &pb::PathFS::StubInterface::GetAttrPath, r, &resp, &st))
    return {std::nullopt, Failed(st, "GetAttr %s failed with %v, returning EIO", path)};
  Status s = StatusOf(resp);
  if (!s.Ok()) return {std::nullopt, s};
  fuse::Attr a;
  if (!ToFuseAttr(&a, resp)) return {std::nullopt, EIO};
  return {a, fuse::OK};
}

std::pair<std::vector<uint8_t>, Status> GrpcFs::GetXAttr(std::string_view path, std::string_view attr,
                                                         fuse::Context*) {
  Log().Warnf("ENOSYS: GetXAttr name=%s attribute=%s", path, attr);
  return {{}, ENOSYS};
}

Status GrpcFs::Link(std::string_view oldPath, std::string_view newPath, fuse::Context* ctx) {
  pb::LinkRequest r;
  r.set_oldname(Str(oldPath));
  r.set_newname(Str(newPath));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::LinkRequest, pb::LinkResponse>(*conn_, nullptr, &pb::PathFS::StubInterface::Link, r,
                                                       "Link %s %s failed with %v, returning EIO", oldPath, newPath);
}

std::pair<std::vector<std::string>, Status> GrpcFs::ListXAttr(std::string_view path, fuse::Context*) {
  Log().Warnf("ENOSYS: ListXAttr name=%s", path);
  return {{}, ENOSYS};
}

Status GrpcFs::Mkdir(std::string_view path, uint32_t mode, fuse::Context* ctx) {
  // The mount's own call needs only to pass through the kernel; sent on, it would ask the host to
  // make what is already there. Made runs first and then OK is returned. Mknod and Symlink do the
  // same.
  if (events_.Match(ctx, path) == EventCalls::Kind::kCreate) return events_.Made(), fuse::OK;
  pb::MkdirRequest r;
  r.set_name(Str(path));
  r.set_mode(mode);
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::MkdirRequest, pb::MkdirResponse>(*conn_, nullptr, &pb::PathFS::StubInterface::Mkdir, r,
                                                         "Mkdir %s mode %d failed with %v, returning EIO", path, mode);
}

Status GrpcFs::Mknod(std::string_view path, uint32_t mode, uint32_t dev, fuse::Context* ctx) {
  if (events_.Match(ctx, path) == EventCalls::Kind::kCreate) return events_.Made(), fuse::OK;
  pb::MknodRequest r;
  r.set_name(Str(path));
  r.set_mode(mode);
  r.set_dev(dev);
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::MknodRequest, pb::MknodResponse>(*conn_, nullptr, &pb::PathFS::StubInterface::Mknod, r,
                                                         "Mknod %s mode %d dev %d failed with %v, returning EIO", path,
                                                         mode, dev);
}

std::pair<std::shared_ptr<fuse::nodefs::File>, Status> GrpcFs::Open(std::string_view path, uint32_t flags,
                                                                    fuse::Context* ctx) {
  pb::OpenRequest r;
  r.set_name(Str(path));
  r.set_flags(flags);
  *r.mutable_context() = NORVAK_CALLER(ctx);
  pb::OpenResponse resp;
  grpc::Status st;
  Connection::LaneRef lane;
  if (!Call(*conn_, &pb::PathFS::StubInterface::Open, r, &resp, &st, nullptr, &lane))
    return {nullptr, Failed(st, "Open %s flags %d failed with %v, returning EIO", path, flags)};
  return OpenResult(this, r.context(), resp, flags, std::move(lane));
}

std::pair<std::vector<fuse::DirEntry>, Status> GrpcFs::OpenDir(std::string_view path, fuse::Context* ctx) {
  pb::OpenDirRequest r;
  r.set_name(Str(path));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  pb::OpenDirResponse resp;
  grpc::Status st;
  if (!Call(*conn_, &pb::PathFS::StubInterface::OpenDir, r, &resp, &st))
    return {{}, Failed(st, "OpenDir %s failed with %v, returning EIO", path)};
  Status s = StatusOf(resp);
  if (!s.Ok()) return {{}, s};
  std::vector<fuse::DirEntry> out;
  out.reserve(static_cast<size_t>(resp.dirs_size()));
  for (const auto& d : resp.dirs()) out.push_back(fuse::DirEntry{d.mode(), d.name(), d.ino()});
  return {std::move(out), fuse::OK};
}

std::pair<std::string, Status> GrpcFs::Readlink(std::string_view path, fuse::Context* ctx) {
  pb::ReadlinkRequest r;
  r.set_name(Str(path));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  pb::ReadlinkResponse resp;
  grpc::Status st;
  if (!Call(*conn_, &pb::PathFS::StubInterface::Readlink, r, &resp, &st))
    return {"", Failed(st, "Readlink %s failed with %v, returning EIO", path)};
  return {resp.value(), StatusOf(resp)};
}

Status GrpcFs::RemoveXAttr(std::string_view path, std::string_view attr, fuse::Context*) {
  Log().Warnf("ENOSYS: RemoveXAttr name=%s attribute=%s", path, attr);
  return ENOSYS;
}

Status GrpcFs::Rename(std::string_view oldPath, std::string_view newPath, fuse::Context* ctx) {
  pb::RenameRequest r;
  r.set_oldname(Str(oldPath));
  r.set_newname(Str(newPath));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::RenameRequest, pb::RenameResponse>(
      *conn_, nullptr, &pb::PathFS::StubInterface::Rename, r,
      "Rename %s %s failed with %v, returning EIO", oldPath, newPath);
}

Status GrpcFs::Rmdir(std::string_view path, fuse::Context* ctx) {
  // The item is already gone on the host, so OK is all the kernel needs to drop its entry. Sent
  // on, the removal could hit something made under the same name since. Unlink does the same.
  if (events_.Match(ctx, path) == EventCalls::Kind::kRemove) return fuse::OK;
  pb::RmdirRequest r;
  r.set_name(Str(path));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::RmdirRequest, pb::RmdirResponse>(*conn_, nullptr, &pb::PathFS::StubInterface::Rmdir, r,
                                                         "Rmdir %s failed with %v, returning EIO", path);
}

Status GrpcFs::SetXAttr(std::string_view path, std::string_view attr, std::span<const uint8_t> data, int flags,
                        fuse::Context*) {
  Log().Warnf("ENOSYS: SetXAttr name=%s attribute=%s, data=%s, flags=%d", path, attr,
              std::string(data.begin(), data.end()), flags);
  return ENOSYS;
}

std::optional<fuse::StatfsOut> GrpcFs::StatFs(std::string_view path) {
  pb::StatFsRequest r;
  r.set_name(Str(path));
  // No context comes with this request, so only the export id is filled in and the caller stays
  // unset. A failed call gives no value and is not logged here.
  r.mutable_context()->set_export_(exportID_);
  pb::StatFsResponse resp;
  grpc::Status st;
  if (!Call(*conn_, &pb::PathFS::StubInterface::StatFs, r, &resp, &st) || !resp.has_statfs()) return std::nullopt;
  const auto& s = resp.statfs();
  fuse::StatfsOut out{};
  out.Blocks = s.blocks();
  out.Bfree = s.bfree();
  out.Bavail = s.bavail();
  out.Files = s.files();
  out.Ffree = s.ffree();
  out.Bsize = s.bsize();
  out.NameLen = s.namelen();
  out.Frsize = s.frsize();
  out.Padding = s.padding();
  // Bounded by both sides: if the server sends 2 spare values, Spare[2] to Spare[5] keep the 0
  // they were initialised with.
  for (int i = 0; i < 6 && i < s.spare_size(); ++i) out.Spare[i] = s.spare(i);
  return out;
}

Status GrpcFs::Symlink(std::string_view value, std::string_view linkName, fuse::Context* ctx) {
  if (events_.Match(ctx, linkName) == EventCalls::Kind::kCreate) return events_.Made(), fuse::OK;
  pb::SymlinkRequest r;
  r.set_value(Str(value));
  r.set_linkname(Str(linkName));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::SymlinkRequest, pb::SymlinkResponse>(
      *conn_, nullptr, &pb::PathFS::StubInterface::Symlink, r,
      "Symlink %s %s failed with %v, returning EIO", value, linkName);
}

Status GrpcFs::Truncate(std::string_view path, uint64_t size, fuse::Context* ctx) {
  pb::TruncateRequest r;
  r.set_name(Str(path));
  r.set_size(size);
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::TruncateRequest, pb::TruncateResponse>(
      *conn_, nullptr, &pb::PathFS::StubInterface::Truncate, r,
      "Truncate %s %d failed with %v, returning EIO", path, size);
}

Status GrpcFs::Unlink(std::string_view path, fuse::Context* ctx) {
  if (events_.Match(ctx, path) == EventCalls::Kind::kRemove) return fuse::OK;
  pb::UnlinkRequest r;
  r.set_name(Str(path));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::UnlinkRequest, pb::UnlinkResponse>(*conn_, nullptr, &pb::PathFS::StubInterface::Unlink, r,
                                                           "Unlink %s failed with %v, returning EIO", path);
}

bool GrpcFs::OwnCall(std::string_view path, fuse::Context* ctx) { return events_.Match(ctx, path).has_value(); }

Status GrpcFs::Utimens(std::string_view path, fuse::nodefs::OptionalTime atime, fuse::nodefs::OptionalTime mtime,
                       fuse::Context* ctx) {
  // Forwarding the mount's own call would overwrite the file's times on the host.
  if (events_.Match(ctx, path) == EventCalls::Kind::kTimes) return fuse::OK;
  pb::UtimensRequest r;
  r.set_name(Str(path));
  r.set_atime(UnixNanos(atime));
  r.set_mtime(UnixNanos(mtime));
  *r.mutable_context() = NORVAK_CALLER(ctx);
  return StatusCall<pb::UtimensRequest, pb::UtimensResponse>(*conn_, nullptr, &pb::PathFS::StubInterface::Utimens, r,
                                                             "Utimens %s failed with %v, returning EIO", path);
}

void GrpcFs::Shutdown() { conn_->Shut(); }

namespace {

// The message of the status a request fails with when the host is not reached; the code alone
// does not say it, as a connection lost during a call also ends it UNAVAILABLE.
constexpr std::string_view kNotReached = "the file server is not reachable";

// Connection::Unreachable recognises this status by its code and its exact text together, so both
// have to come from kNotReached.
grpc::Status NotReached() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kNotReached)); }
// The code is CANCELLED, which Unreachable does not match, so a request cut off by the shutdown is
// logged and answers EIO, not kUnreachable.
grpc::Status ShutDown() { return grpc::Status(grpc::StatusCode::CANCELLED, "the file system is shut down"); }

// How often a wait for the connection looks whether the mount is being taken down.
constexpr auto kShutCheck = std::chrono::milliseconds(50);

const char* StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "still connecting";
    case GRPC_CHANNEL_READY:
      return "connected";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "connection refused or lost";
    case GRPC_CHANNEL_SHUTDOWN:
      return "channel shut down";
  }
  return "unknown state";
}

}  // namespace

// The stub and the write method are built from the member channel, as c has been moved from by
// then, so channel has to be declared before them. The write method is named by hand because
// Connection::Write bypasses the stub; the name has to match the service's.
Connection::Lane::Lane(std::shared_ptr<grpc::Channel> c)
    : channel(std::move(c)),
      remote(pb::PathFS::NewStub(channel)),
      write("/pb.PathFS/Write", grpc::internal::RpcMethod::NORMAL_RPC, channel) {}

// The given channel becomes the first lane, and take relies on there being at least one. Without a
// dialer no lane can be added, so most_ is 1 whatever was asked for. That test reads the member
// dial_, the parameter having been moved from.
Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::string server, base::Duration connectWait,
                       Dialer dial, size_t most)
    : server_(std::move(server)), connectWait_(connectWait), dial_(std::move(dial)), most_(dial_ ? most : 1) {
  lanes_.push_back(std::make_shared<Lane>(std::move(channel)));
}

Connection::LaneRef Connection::take() {
  std::lock_guard l(mu_);
  LaneRef pick;
  for (const auto& lane : lanes_) {
    // The least busy lane wins, the earlier one on a tie. With busy counts 2, 1, 3 and most_ 4,
    // the second is picked, but as it is in use a fourth lane is dialled and takes the call. With
    // most_ 3, or when the dialer gives nothing, the second lane goes to 2.
    if (!pick || lane->busy < pick->busy) pick = lane;
    if (pick->busy == 0) break;
  }
  // Made under the lock, at most a few times in the pool's life: a channel connects only at
  // its first call.
  if (pick->busy > 0 && lanes_.size() < most_) {
    if (auto channel = dial_()) {
      pick = lanes_.emplace_back(std::make_shared<Lane>(std::move(channel)));
      pick->sure = losses_;  // connects at its first call
    }
  }
  // Counted under the same lock as the choice, so two threads cannot both take a lane for idle.
  // Each take or hold needs one let afterwards, or the lane looks busy for good.
  ++pick->busy;
  return pick;
}

Connection::LaneRef Connection::hold(const LaneRef& lane) {
  std::lock_guard l(mu_);
  // A call bound to a file's lane has no choice of lane, but it is counted so that take steers
  // other calls away from it.
  ++lane->busy;
  return lane;
}

void Connection::let(Lane& lane) {
  std::lock_guard l(mu_);
  --lane.busy;
}

size_t Connection::Connected() {
  std::lock_guard l(mu_);
  // GetState(false) only looks; with true, counting would itself start idle channels connecting.
  return std::count_if(lanes_.begin(), lanes_.end(),
                       [](const LaneRef& lane) { return lane->channel->GetState(false) == GRPC_CHANNEL_READY; });
}

bool Connection::Unreachable(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::UNAVAILABLE && st.error_message() == kNotReached;
}

// After a true return the caller must call End with the same cc, which sits in calls_ as a plain
// pointer; a false return has already taken it out. `proven` asks that a connection in doubt be
// tested with a harmless call first.
bool Connection::Begin(Lane& lane, grpc::ClientContext* cc, grpc::Status* st, uint64_t* seen, bool proven) {
  {
    std::lock_guard l(mu_);
    if (shut_) {
      *st = ShutDown();
      return false;
    }
    // Checking shut_ and registering happen under one lock, so a shutdown either turns this call
    // away or finds it in calls_ and cancels it.
    calls_.insert(cc);
  }
  bool doubt = false;
  bool ready = awaitConnected(lane, seen, &doubt);
  if (!ready)
    *st = NotReached();
  else if (proven && doubt)
    ready = prove(lane, st, seen);
  if (!ready) {
    forget(cc);
    std::lock_guard l(mu_);
    // awaitConnected and prove also return false when the mount is being shut down, so that reason
    // replaces whatever status was set. forget comes before the lock because it takes mu_ itself.
    if (shut_) *st = ShutDown();
    return false;
  }
  // Connected: a call that finds the connection gone after all fails at once instead of
  // waiting for it without a bound.
  cc->set_wait_for_ready(false);
  return true;
}

// A connection that looks up may still be one a restarted server has closed, its close not
// yet read; a call that would not be sent again must not be the one to find out. The host's
// root is asked for: every server answers it, and it changes nothing.
bool Connection::prove(Lane& lane, grpc::Status* st, uint64_t* seen) {
  grpc::ClientContext cc;
  {
    std::lock_guard l(mu_);
    // No status is set here: Begin sees shut_ too and fills it in.
    if (shut_) return false;
    calls_.insert(&cc);
  }
  cc.set_wait_for_ready(false);
  pb::GetAttrResponse resp;
  *st = lane.remote->GetAttrPath(&cc, pb::GetAttrPathRequest(), &resp);
  // A good answer raises the lane's sure to *seen and so ends the doubt. A loss is counted, which
  // keeps the lane in doubt until it has connected again.
  End(lane, &cc, *st, *seen);
  if (st->ok()) return true;
  // Any other failure ends the request with the probe's status, as it does not show that the
  // connection is gone.
  if (!Lost(*st)) return false;
  // Gone: the call goes on the connection made again, new since every loss counted.
  settle(*lane.channel);
  bool doubt = false;
  if (!awaitConnected(lane, seen, &doubt)) {
    *st = NotReached();
    return false;
  }
  // If the channel still claims the old connection after settle has waited its full time, the
  // doubt remains. The request then fails with the probe's status and is not sent.
  return !doubt;
}

void Connection::settle(grpc::Channel& channel) {
  const auto deadline = std::chrono::steady_clock::now() + connectWait_;
  // Right after a loss the channel can still report READY for the dead connection, and
  // awaitConnected would accept it at once. So this waits until the state changes, for at most
  // connectWait_.
  while (channel.GetState(false) == GRPC_CHANNEL_READY) {
    {
      std::lock_guard l(mu_);
      if (shut_) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // Waits in slices of at most 50 ms so that a shutdown is noticed: with 120 ms left, 50, 50 and
    // 20. The total is measured on the steady clock, so a change of the system time can disturb
    // one slice but not the deadline.
    channel.WaitForStateChange(GRPC_CHANNEL_READY,
                               std::chrono::system_clock::now() + std::min<base::Duration>(deadline - now, kShutCheck));
  }
}

bool Connection::Write(const LaneRef& on, std::string_view fd, std::span<const uint8_t> data, uint64_t off,
                       pb::WriteResponse* resp, grpc::Status* st, std::shared_ptr<const void> owner) {
  Held lane(*this, on);
  grpc::ClientContext cc;
  // Set by Begin whenever it returns true: the number of losses counted when the lane was found
  // connected, which End needs.
  uint64_t seen;
  if (!Begin(*lane.ref, &cc, st, &seen)) return false;
  const WireRequest req{WriteRequestBytes(fd, data, off, std::move(owner))};
  *st = grpc::internal::BlockingUnaryCall<WireRequest, pb::WriteResponse, WireRequest, grpc::protobuf::MessageLite>(
      lane.ref->channel.get(), lane.ref->write, &cc, req, resp);
  End(*lane.ref, &cc, *st, seen);
  return st->ok();
}

void Connection::End(Lane& lane, grpc::ClientContext* cc, const grpc::Status& st, uint64_t seen) {
  std::lock_guard l(mu_);
  calls_.erase(cc);
  // Calls can end out of order, hence the maximum: one that began when losses_ was 3 must not pull
  // back a sure that has since reached 4.
  if (st.ok()) {
    // Sent after the losses counted then: the connection outlived them.
    lane.sure = std::max(lane.sure, seen);
  } else if (Lost(st)) {
    // Several calls lost on one connection each add one. That does no harm, as only sure < losses_
    // is ever asked, and a higher count just leaves the other lanes in doubt.
    ++losses_;
    lane.up = false;  // counted: its new connection is not a second loss
  }
}

void Connection::forget(grpc::ClientContext* cc) {
  std::lock_guard l(mu_);
  calls_.erase(cc);
}

bool Connection::awaitConnected(Lane& lane, uint64_t* seen, bool* doubt) {
  grpc::Channel& channel = *lane.channel;
  // Passing true makes an idle channel start connecting; without it the wait below could see no
  // change at all.
  auto state = channel.GetState(true);
  auto start = std::chrono::steady_clock::now();
  base::Duration bound;
  {
    std::lock_guard l(mu_);
    if (state == GRPC_CHANNEL_READY) {
      noteUp(start);
      *seen = losses_;
      *doubt = lane.sure < losses_;
      return true;
    }
    // Up before and not now: its server's close was read, which other connections may not
    // have done yet.
    if (lane.up) {
      lane.up = false;
      ++losses_;
    }
    // During an outage each request waits only for one attempt of its own.
    bound = down_ ? std::min<base::Duration>(connectWait_, std::chrono::seconds(1)) : connectWait_;
  }
  // A connection refused earlier waits out a back-off that grows to minutes; a request
  // tries again now, so the host is reached as soon as it is back.
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) grpc::experimental::ChannelResetConnectionBackoff(&channel);
  // With connectWait_ at 10 s, the request that discovers an outage waits 10 s and those after it
  // 1 s each. A connectWait_ below 1 s applies to all of them.
  auto deadline = start + bound;
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Leaves without marking an outage or logging one, as the host is not to blame.
      if (shut_) return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Returns at once if the state already differs from the one last read, so a change between the
    // reading and the wait is not missed.
    channel.WaitForStateChange(
        state, std::chrono::system_clock::now() + std::min<base::Duration>(deadline - now, kShutCheck));
    state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) {
      std::lock_guard l(mu_);
      noteUp(std::chrono::steady_clock::now());
      // Made now: after every loss counted so far.
      lane.up = true;
      lane.sure = losses_;
      *seen = losses_;
      *doubt = false;
      return true;
    }
  }
  std::lock_guard l(mu_);
  if (!down_) {
    down_ = true;
    // The start of this wait, not its end, so the length logged later includes it: 10 s of waiting
    // and an answer 20 s after that are reported as 30 s.
    downSince_ = start;
    Log().Errorf("the file server %s is not reachable (%s) after %s: requests fail with \"%s\" until it answers",
                 server_, StateName(state), base::FormatDuration(bound), std::strerror(kUnreachable));
  }
  return false;
}

// Called with mu_ held. It does nothing outside an outage, so the recovery is logged once however
// many requests find the host back.
void Connection::noteUp(std::chrono::steady_clock::time_point now) {
  if (!down_) return;
  down_ = false;
  Log().Infof("the file server %s answers again after %s", server_,
              base::FormatDuration(std::chrono::duration_cast<base::Duration>(now - downSince_)));
}

// Running calls are cancelled here, and those still waiting for a connection see shut_ within
// about 50 ms. The pointers in calls_ are valid under the lock, because End and forget take each
// one out under it before its context goes.
void Connection::Shut() {
  std::lock_guard l(mu_);
  shut_ = true;
  for (auto* cc : calls_) cc->TryCancel();
}

}  // namespace norvak::grpcfuse::client
