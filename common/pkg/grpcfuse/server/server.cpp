#include "common/pkg/grpcfuse/server/server.h"

#include <cxxabi.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <typeinfo>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/grpcfuse/linux/errno.h"
#include "common/pkg/grpcfuse/server/wire.h"
#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"

namespace norvak::grpcfuse::server {
namespace {
// A read's answer as the wire carries it (ReadResponseBytes): the data read straight into a
// slice that goes out as it is, neither zero-filled first nor copied again to serialise it.
struct ReadAnswer {
  grpc::ByteBuffer bytes;
};
}  // namespace
}  // namespace norvak::grpcfuse::server

// A write's request comes in its wire form, its data left in the slices it came in (the
// parse copied the MiB into the message).
template <>
class grpc::SerializationTraits<norvak::grpcfuse::server::WriteCall, void> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* bb, norvak::grpcfuse::server::WriteCall* call) {
    // The refusals of the message's own parse, in its words.
    if (!bb->Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "Couldn't initialize byte buffer reader");
    grpc::Status st = norvak::grpcfuse::server::ParseWriteCall(*bb, call)
                          ? grpc::Status::OK
                          : grpc::Status(grpc::StatusCode::INTERNAL, call->fields.InitializationErrorString());
    bb->Clear();
    return st;
  }
};

template <>
class grpc::SerializationTraits<norvak::grpcfuse::server::ReadAnswer, void> {
 public:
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

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("grpcfuse.server");
  return log;
}

// One counter for the whole process: descriptors are never reused while it runs.
std::mutex g_counterMu;
uint64_t g_counter = 0;

// The largest read answered at once: the virtual machine's mount reads at most 1 MiB at a
// time (its max_read), and a longer request is answered short.
constexpr uint32_t kMaxRead = 1 << 20;
// Whether keeping f open would take one of the descriptors kept free for corehost's own work
// (accepting connections, its logs, the engine's pipes): an eighth of the limit, at least 32
// and at most 1024. Descriptors are numbered from the lowest free one, so every descriptor
// below f's is taken.
bool InDescriptorReserve(const platform::File& f) {
  if (f.IsHostRoot()) return false;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  const uint64_t limit = rl.rlim_cur;
  const uint64_t reserve = std::clamp<uint64_t>(limit / 8, 32, 1024);
  return static_cast<uint64_t>(f.handle().fd()) + reserve >= limit;
}

// Confines a request's path calls to what the controller approves of what they reach
// (winfs::Confine). Attributes by path and a listing's entries honour only the
// does-not-exist answer, as their approval by name does.
class Confined final : public winfs::Reach {
 public:
  enum Honour { kEveryRefusal, kNotExistOnly };
  // A controller that hides nothing cannot refuse what a does-not-exist-only reach asks,
  // and asking costs a look-up of the final path of every object the call opens: such a
  // reach adds no scope (an enclosing one still holds).
  Confined(PathController& pc, Honour honour) : pc_(pc), honour_(honour) {
    if (honour != kNotExistOnly || !pc.HidesNothing()) scope_.emplace(this);
  }
  base::Error Check(const std::string& final_path) override {
    if (honour_ == kNotExistOnly) return pc_.HidesFinal(final_path) ? base::ErrNotExist : base::Error();
    return pc_.ApproveFinal(final_path);
  }

 private:
  PathController& pc_;
  Honour honour_;
  std::optional<winfs::Confine> scope_;
};

struct NoopPathChanges : PathChanges {
  void AfterEndWriting(const std::string&) override {}
  void BeforeStartWriting(const std::string&) override {}
};
struct NoopJunctionWatcher : JunctionWatcher {
  void AddJunction(const std::string&, const std::string&) override {}
  void RemoveJunction(const std::string&) override {}
};

std::string TypeName(const base::Error& err) {
  if (!err.get()) return "<nil>";
  int status = 0;
  const char* mangled = typeid(*err.get()).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

void Set(pb::Status* st, Errno e) { st->set_code(linux::Code(e)); }
void Set(pb::Status* st, const base::Error& err) { st->set_code(ToStatus(err)); }

// Brackets a change of a host path with the change notices.
class Writing {
 public:
  Writing(PathChanges& pc, std::string path) : pc_(pc), path_(std::move(path)) { pc_.BeforeStartWriting(path_); }
  ~Writing() { pc_.AfterEndWriting(path_); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  PathChanges& pc_;
  std::string path_;
};

constexpr std::pair<char32_t, char32_t> kNameMap[] = {
    {U'"', 0xF020}, {U'*', 0xF021}, {U':', 0xF022}, {U'<', 0xF023}, {U'>', 0xF024}, {U'?', 0xF025}, {U'|', 0xF027},
};

template <bool kToHost>
std::string MapName(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    // Plain ASCII other than the mapped characters is copied as it is.
    unsigned char c = static_cast<unsigned char>(in[0]);
    if (c < 0x80 && (!kToHost || std::none_of(std::begin(kNameMap), std::end(kNameMap),
                                              [c](const auto& m) { return m.first == c; }))) {
      out += static_cast<char>(c);
      in.remove_prefix(1);
      continue;
    }
    auto r = base::DecodeRune(in);
    char32_t rune = r.rune;
    for (const auto& [vm, host] : kNameMap) {
      if (kToHost && rune == vm) rune = host;
      if (!kToHost && rune == host) rune = vm;
    }
    base::AppendRune(out, rune);
    in.remove_prefix(std::max<size_t>(r.size, 1));
  }
  return out;
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  return ::norvak::platform::WindowsJoin({dir, name});
}

const pb::Owner* OwnerOf(bool fake, const pb::Context* ctx, bool has_ctx) {
  if (!fake || !has_ctx || !ctx->has_owner()) return nullptr;
  return &ctx->owner();
}

}  // namespace

int32_t ToStatus(const base::Error& err) {
  if (!err) return 0;
  if (platform::IsNotExistClass(err) || winfs::WinErrorCodeOf(err) == winfs::ERROR_INVALID_NAME)
    return linux::Code(Errno::kENOENT);
  if (platform::IsExistClass(err)) return linux::Code(Errno::kEEXIST);
  if (platform::IsPermissionClass(err)) return linux::Code(Errno::kEPERM);
  if (err == base::ErrInvalid) return linux::Code(Errno::kEINVAL);
  if (err == base::ErrFileClosed) return linux::Code(Errno::kEBADF);
  if (err == base::ErrEOF || platform::IsNotSupportedOnWindows(err)) return 0;
  // Refusals of our own that the Windows side has no number for.
  if (base::Is(err, mfsymlink::ErrNameTooLong)) return linux::Code(Errno::kENAMETOOLONG);
  if (base::Is(err, platform::ErrDirNotEmpty)) return linux::Code(Errno::kENOTEMPTY);
  if (platform::IsSharingViolation(err)) {
    Log().Infof("returning EBUSY due to %+v", err);
    return linux::Code(Errno::kEBUSY);
  }
  Log().Warnf("Unable to map error to Linux FUSE errno: %+v (type was %s)", err, TypeName(err));
  return linux::Code(Errno::kEIO);
}

std::string VMToHost(std::string_view name) { return MapName<true>(name); }
std::string HostToVM(std::string_view name) { return MapName<false>(name); }

Option WithFakeOwner() {
  return [](Server& s) { s.FakeOwner = true; };
}
Option WithMfSymlinks() {
  return [](Server& s) { s.MfSymlinks = true; };
}
Option WithPathChanges(std::shared_ptr<PathChanges> changes) {
  return [changes](Server& s) { s.pathChanges_ = changes; };
}
Option WithJunctionWatcher(std::shared_ptr<JunctionWatcher> watcher) {
  return [watcher](Server& s) { s.junctionWatcher_ = watcher; };
}
Option WithPathController(std::shared_ptr<PathController> controller) {
  return [controller](Server& s) {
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
    NORVAK_PATHFS_MESSAGE_CALLS(NORVAK_PATHFS_CALL)
#undef NORVAK_PATHFS_CALL
    Add<WriteCall, pb::WriteResponse>("/pb.PathFS/Write", s, [](Server* s, grpc::ServerContext*, const WriteCall* q,
                                                                pb::WriteResponse* r) {
      s->WriteFrom(q->fields.filedescriptor(), q->fields.offset(), q->data, q->size, r);
      return grpc::Status::OK;
    });
    Add<pb::ReadRequest, ReadAnswer>("/pb.PathFS/Read", s, [](Server* s, grpc::ServerContext*, const pb::ReadRequest* q,
                                                                ReadAnswer* a) {
      grpc::Slice data;
      pb::Status status;
      const size_t got = s->ReadInto(*q, [&data](size_t n) {
        data = grpc::Slice(n);  // not filled: the read fills what it answers
        return reinterpret_cast<char*>(const_cast<uint8_t*>(data.begin()));
      }, &status);
      a->bytes = ReadResponseBytes(got == data.size() ? data : data.sub(0, got), status);
      return grpc::Status::OK;
    });
  }

 private:
  template <typename Req, typename Resp>
  void Add(const char* name, Server* s,
           std::function<grpc::Status(Server*, grpc::ServerContext*, const Req*, Resp*)> f) {
    AddMethod(new grpc::internal::RpcServiceMethod(name, grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new grpc::internal::RpcMethodHandler<Server, Req, Resp>(f, s)));
  }
};

}  // namespace

Server::Server(std::string dir) : dir_(std::move(dir)), wire_(std::make_unique<WireService>(this)) {}
Server::~Server() = default;

grpc::Service& Server::Wire() { return *wire_; }

std::shared_ptr<Server> NewServer(std::string dir, std::vector<Option> options) {
  auto s = std::make_shared<Server>(std::move(dir));
  s->pathChanges_ = std::make_shared<NoopPathChanges>();
  s->junctionWatcher_ = std::make_shared<NoopJunctionWatcher>();
  for (auto& o : options) o(*s);
  return s;
}

// ---- default path controller ----

bool PathController::HidesEntry(const std::string& path) { return platform::IsNotExistClass(Approve(path)); }

base::Result<std::string> Server::GetServerPath(const std::string& root, const std::string& name) {
  if (!root.empty()) return JoinHost(root, name);
  return HostToVM(name);
}

base::Error Server::Approve(const std::string& path) {
  std::string rel;
  if (dir_.empty()) {
    rel = path;
  } else if (::norvak::platform::IsBelow(path, dir_, '\\') || path == dir_) {
    rel = path.substr(std::min(path.size(), dir_.size() + 1));
  } else {
    return base::ErrNotExist;
  }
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

bool Server::Add(const OpenFile& f) {
  std::unique_lock lock(lock_);
  size_t& held = perConnection_[f.conn];
  if (held >= MaxHandlesPerConnection) return false;
  ++held;
  fds_[f.handle] = f;
  return true;
}

bool Server::Get(const std::string& handle, OpenFile& out) const {
  std::shared_lock lock(lock_);
  auto it = fds_.find(handle);
  if (it == fds_.end()) return false;
  out = it->second;
  return true;
}

bool Server::Delete(const std::string& handle, OpenFile& out) {
  std::unique_lock lock(lock_);
  auto it = fds_.find(handle);
  if (it == fds_.end()) return false;
  out = std::move(it->second);
  fds_.erase(it);
  if (auto held = perConnection_.find(out.conn); held != perConnection_.end() && --held->second == 0)
    perConnection_.erase(held);
  return true;
}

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

// ---- calls that name a path ----

// Naming the host path resolves it; the request's approval and reads of attributes use
// what that resolution found (platform::ResolveOnce) instead of resolving it again.
#define NORVAK_RESOLVE(var, name, level, text, ...)                       \
  platform::ResolveOnce var##_once;                                       \
  auto var##_r = HostPath(name);                                          \
  if (!var##_r.ok()) {                                                    \
    Log().level(text, __VA_ARGS__, var##_r.error());                      \
    Set(resp->mutable_status(), Errno::kENOENT);                          \
    return grpc::Status::OK;                                              \
  }                                                                       \
  const std::string var = *var##_r;

#define NORVAK_APPROVE(path)                                       \
  if (base::Error approve_err = pathController_->Approve(path)) { \
    Set(resp->mutable_status(), approve_err);                      \
    return grpc::Status::OK;                                       \
  }

grpc::Status Server::GetAttrPath(grpc::ServerContext*, const pb::GetAttrPathRequest* req, pb::GetAttrResponse* resp) {
  Log().Debugf("GetAttrPath %s", req->name());
  const bool hides = !pathController_->HidesNothing();
  NORVAK_RESOLVE(host, req->name(), Infof, "GetAttrPath %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  // Attributes of paths outside the shared folders (their parents, other drives) are
  // still answered; only protected folders do not exist.
  if (hides && platform::IsNotExistClass(pathController_->Approve(host))) {
    Set(resp->mutable_status(), Errno::kENOENT);
    return grpc::Status::OK;
  }
  Confined reach(*pathController_, Confined::kNotExistOnly);
  // What naming the path opened serves unless the read is confined.
  auto attrs = platform::GetAttr(host, OwnerOf(FakeOwner, &req->context(), req->has_context()), MfSymlinks,
                                 hides ? nullptr : &host_once);
  if (!attrs.ok()) {
    junctionWatcher_->RemoveJunction(host);
    Set(resp->mutable_status(), attrs.error());
    return grpc::Status::OK;
  }
  if (!attrs->extra.Junction.empty()) junctionWatcher_->AddJunction(attrs->extra.Junction, host);
  *resp = std::move(attrs->reply);
  return grpc::Status::OK;
}

grpc::Status Server::Chmod(grpc::ServerContext*, const pb::ChmodRequest* req, pb::ChmodResponse* resp) {
  Log().Debugf("Chmod %s %d", req->name(), req->mode());
  NORVAK_RESOLVE(host, req->name(), Infof, "Chmod %s %d: unable to compute host path: %v. Will return ENOENT",
                 req->name(), req->mode())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  const std::string lp = platform::LongPath(host);
  auto attrs = winfs::GetFileAttributes(lp);
  if (!attrs.ok()) {
    Set(resp->mutable_status(), attrs.error());
    return grpc::Status::OK;
  }
  uint32_t want = (req->mode() & 0200) ? (*attrs & ~winfs::FILE_ATTRIBUTE_READONLY)
                                       : (*attrs | winfs::FILE_ATTRIBUTE_READONLY);
  Set(resp->mutable_status(), want == *attrs ? base::Error() : winfs::SetFileAttributes(lp, want));
  return grpc::Status::OK;
}

grpc::Status Server::Chown(grpc::ServerContext*, const pb::ChownRequest* req, pb::ChownResponse* resp) {
  Log().Debugf("Chown %s %d %d", req->name(), req->uid(), req->gid());
  NORVAK_RESOLVE(host, req->name(), Infof, "Chown %s %d %d: unable to compute host path: %v. Will return ENOENT",
                 req->name(), req->uid(), req->gid())
  NORVAK_APPROVE(host)
  Writing w(*pathChanges_, host);
  // Ownership is never stored on the host: every file belongs to whoever asks.
  Set(resp->mutable_status(), base::Error::New("Fchown not supported by windows"));
  return grpc::Status::OK;
}

grpc::Status Server::Utimens(grpc::ServerContext*, const pb::UtimensRequest* req, pb::UtimensResponse* resp) {
  Log().Debugf("Utimens %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Infof, "Utimens %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  auto h = winfs::CreateFile(platform::LongPath(host), winfs::FILE_WRITE_ATTRIBUTES, winfs::OPEN_EXISTING,
                             winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) {
    Set(resp->mutable_status(), base::NewPathError("CreateFile", host, h.error()));
    return grpc::Status::OK;
  }
  Set(resp->mutable_status(), winfs::SetFileTime(**h, winfs::UnixNanosToFiletime(req->atime()),
                                                 winfs::UnixNanosToFiletime(req->mtime())));
  return grpc::Status::OK;
}

grpc::Status Server::Truncate(grpc::ServerContext*, const pb::TruncateRequest* req, pb::TruncateResponse* resp) {
  Log().Debugf("Truncate %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Errorf, "Truncate %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  base::Error err;
  auto f = platform::Open(host, 1);
  if (f.ok()) {
    err = winfs::SetEndOfFile((*f)->handle(), req->size());
  } else {
    err = base::NewPathError("open", host, f.error());
  }
  if (err && platform::IsSharingViolation(err)) {
    if (auto open = GetByPath(host, true)) err = winfs::SetEndOfFile(open->handle(), req->size());
  }
  Set(resp->mutable_status(), err);
  return grpc::Status::OK;
}

grpc::Status Server::Access(grpc::ServerContext*, const pb::AccessRequest* req, pb::AccessResponse* resp) {
  Log().Debugf("Access %s %x", req->name(), req->mode());
  NORVAK_RESOLVE(host, req->name(), Infof, "Access %s %x: unable to determine host path: %v. Returning ENOENT",
                 req->name(), req->mode())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Set(resp->mutable_status(), platform::Access(host));
  return grpc::Status::OK;
}

grpc::Status Server::Link(grpc::ServerContext*, const pb::LinkRequest* req, pb::LinkResponse* resp) {
  Log().Debugf("Link %v", req->ShortDebugString());
  NORVAK_RESOLVE(old_host, req->oldname(), Errorf, "Link %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_RESOLVE(new_host, req->newname(), Errorf, "Link %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(old_host)
  NORVAK_APPROVE(new_host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, new_host);
  Set(resp->mutable_status(), winfs::CreateHardLink(platform::LongPath(new_host), platform::LongPath(old_host)));
  return grpc::Status::OK;
}

grpc::Status Server::Mkdir(grpc::ServerContext*, const pb::MkdirRequest* req, pb::MkdirResponse* resp) {
  Log().Debugf("Mkdir %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Errorf, "Mkdir %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  Set(resp->mutable_status(), winfs::CreateDirectory(platform::LongPath(host)));
  return grpc::Status::OK;
}

grpc::Status Server::Mknod(grpc::ServerContext*, const pb::MknodRequest* req, pb::MknodResponse* resp) {
  Log().Debugf("Mknod %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Infof, "Mknod %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  Set(resp->mutable_status(), platform::Mknod(host, req->mode(), req->dev()));
  return grpc::Status::OK;
}

grpc::Status Server::Rename(grpc::ServerContext*, const pb::RenameRequest* req, pb::RenameResponse* resp) {
  Log().Debugf("Rename %v", req->ShortDebugString());
  NORVAK_RESOLVE(old_host, req->oldname(), Errorf, "Rename %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(old_host)
  NORVAK_RESOLVE(new_host, req->newname(), Errorf, "Rename %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(new_host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w_old(*pathChanges_, old_host);
  Writing w_new(*pathChanges_, new_host);
  base::Error err = platform::Rename(old_host, new_host);
  if (err && (platform::IsPermissionClass(err) || platform::IsExistClass(err))) {
    auto attrs = winfs::CreateFile(platform::LongPath(new_host), 0, winfs::OPEN_EXISTING,
                                   winfs::FILE_FLAG_BACKUP_SEMANTICS);
    if (attrs.ok()) {
      auto fi = winfs::GetFileInformationByHandle(**attrs);
      if (fi.ok() && (fi->attributes & winfs::FILE_ATTRIBUTE_DIRECTORY)) {
        std::string_view old_view = old_host;
        std::string last(old_view.substr(old_view.find_last_of('\\') + 1));
        std::string retry = JoinHost(new_host, last);
        Log().Infof("Rename %s -> %s: %s is a directory so trying %s", old_host, new_host, new_host, retry);
        err = platform::Rename(old_host, retry);
      }
    }
  }
  Set(resp->mutable_status(), err);
  return grpc::Status::OK;
}

grpc::Status Server::Rmdir(grpc::ServerContext*, const pb::RmdirRequest* req, pb::RmdirResponse* resp) {
  Log().Debugf("Rmdir %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Infof, "Rmdir %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  base::Error err = pathController_->Approve(host);
  if (!err) {
    Confined reach(*pathController_, Confined::kEveryRefusal);
    Writing w(*pathChanges_, host);
    err = Removal(host);
  }
  // Windows reads "directory not empty" as already-exists.
  if (err && platform::IsExistClass(err)) {
    Set(resp->mutable_status(), Errno::kENOTEMPTY);
  } else {
    Set(resp->mutable_status(), err);
  }
  return grpc::Status::OK;
}

grpc::Status Server::Unlink(grpc::ServerContext*, const pb::UnlinkRequest* req, pb::UnlinkResponse* resp) {
  Log().Debugf("Unlink %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Infof, "Unlink %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  Set(resp->mutable_status(), Removal(host));
  return grpc::Status::OK;
}

grpc::Status Server::Open(grpc::ServerContext* ctx, const pb::OpenRequest* req, pb::OpenResponse* resp) {
  linux::OpenFlag flags{static_cast<int32_t>(req->flags())};
  Log().Debugf("Open %s flags %s", req->name(), flags.String());
  NORVAK_RESOLVE(host, req->name(), Infof, "Open %s flags %s: unable to determine host path: %v. Will return ENOENT",
                 req->name(), flags.String())
  NORVAK_APPROVE(host)
  const uint64_t conn = connectionOf_ ? connectionOf_(ctx) : 0;
  if (AtHandleLimit(conn)) {
    Set(resp->mutable_status(), Errno::kEMFILE);
    return grpc::Status::OK;
  }
  Confined reach(*pathController_, Confined::kEveryRefusal);
  if (flags.HasWrite()) pathChanges_->BeforeStartWriting(host);
  auto f = platform::Open(host, flags.Flag());
  if (!f.ok()) {
    if (flags.HasWrite()) pathChanges_->AfterEndWriting(host);
    Set(resp->mutable_status(), f.error());
    return grpc::Status::OK;
  }
  Keep(conn, std::move(*f), flags.HasWrite(), host, resp->mutable_status(), resp->mutable_filedescriptor());
  return grpc::Status::OK;
}

grpc::Status Server::Create(grpc::ServerContext* ctx, const pb::CreateRequest* req, pb::CreateResponse* resp) {
  linux::OpenFlag flags{static_cast<int32_t>(req->flags())};
  Log().Debugf("Create %s flags %s", req->name(), flags.String());
  NORVAK_RESOLVE(host, req->name(), Infof, "Create %s flags %s: unable to determine host path: %v. Will return ENOENT",
                 req->name(), flags.String())
  NORVAK_APPROVE(host)
  const uint64_t conn = connectionOf_ ? connectionOf_(ctx) : 0;
  if (AtHandleLimit(conn)) {
    Set(resp->mutable_status(), Errno::kEMFILE);
    return grpc::Status::OK;
  }
  Confined reach(*pathController_, Confined::kEveryRefusal);
  pathChanges_->BeforeStartWriting(host);
  auto f = platform::Open(host, flags.Flag() | linux::kOCreat | linux::kOExcl);
  if (!f.ok()) {
    pathChanges_->AfterEndWriting(host);
    Set(resp->mutable_status(), f.error());
    return grpc::Status::OK;
  }
  Keep(conn, std::move(*f), true, host, resp->mutable_status(), resp->mutable_filedescriptor());
  return grpc::Status::OK;
}

grpc::Status Server::OpenDir(grpc::ServerContext*, const pb::OpenDirRequest* req, pb::OpenDirResponse* resp) {
  Log().Debugf("OpenDir %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Infof, "OpenDir %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  // Only the listing itself: the entries' approval by name canonicalises, which a
  // confinement would judge once more for every entry.
  auto entries = [&] {
    Confined reach(*pathController_, Confined::kEveryRefusal);
    return platform::ReadDir(host);
  }();
  if (!entries.ok()) {
    Set(resp->mutable_status(), entries.error());
    return grpc::Status::OK;
  }
  resp->mutable_dirs()->Reserve(static_cast<int>(entries->size()));
  // With nothing hidden, an entry whose mode the listing tells is answered from the listing:
  // it lies in the folder the confined listing reached, so it needs no walk of its own.
  const bool hides = !pathController_->HidesNothing();
  for (const auto& e : *entries) {
    std::string joined = host + "\\" + e.name;
    if (hides && pathController_->HidesEntry(joined)) continue;
    uint32_t mode = hides ? 0 : platform::ListedMode(e, MfSymlinks);
    uint64_t ino = e.fileId;
    if (mode == 0) {
      Confined entry_reach(*pathController_, Confined::kNotExistOnly);
      auto attrs = platform::GetAttr(joined, nullptr, MfSymlinks);
      if (!attrs.ok()) {
        Log().Warnf("skipping directory entry %s: %v", joined, attrs.error());
        continue;
      }
      mode = attrs->reply.attr().mode();
      ino = attrs->reply.attr().ino();
    }
    auto* d = resp->add_dirs();
    d->set_name(HostToVM(e.name));
    d->set_mode(mode);
    d->set_ino(ino);
  }
  resp->mutable_status();
  return grpc::Status::OK;
}

grpc::Status Server::Symlink(grpc::ServerContext*, const pb::SymlinkRequest* req, pb::SymlinkResponse* resp) {
  Log().Debugf("Symlink %s <- %s", req->value(), req->linkname());
  NORVAK_RESOLVE(host, req->linkname(), Infof, "Symlink %s <- %s: unable to determine host path: %v. Will return ENOENT",
                 req->value(), req->linkname())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  const std::string target = VMToHost(req->value());
  Writing w(*pathChanges_, host);
  if (MfSymlinks) {
    Set(resp->mutable_status(), mfsymlink::Symlink(target, platform::LongPath(host)));
    return grpc::Status::OK;
  }
  std::string win_target = target;
  std::replace(win_target.begin(), win_target.end(), '/', '\\');
  uint32_t flags = winfs::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  std::string resolved = ::norvak::platform::WindowsIsAbs(win_target)
                             ? win_target
                             : JoinHost(host.substr(0, host.find_last_of('\\')), win_target);
  {
    // The target is only looked at for the link's kind, wherever it leads.
    winfs::Confine unconfined(nullptr);
    if (auto a = winfs::GetFileAttributes(platform::LongPath(resolved)); a.ok() && (*a & winfs::FILE_ATTRIBUTE_DIRECTORY))
      flags |= winfs::SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  Set(resp->mutable_status(), winfs::CreateSymbolicLink(platform::LongPath(host), win_target, flags));
  return grpc::Status::OK;
}

grpc::Status Server::Readlink(grpc::ServerContext*, const pb::ReadlinkRequest* req, pb::ReadlinkResponse* resp) {
  Log().Debugf("Readlink %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Infof, "Readlink %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  auto target = platform::Readlink(host);
  if (!target.ok() && MfSymlinks) {
    auto f = platform::Open(host, 0);
    if (!f.ok()) {
      Set(resp->mutable_status(), f.error());
      return grpc::Status::OK;
    }
    target = (*f)->IsHostRoot() ? base::Result<std::string>(mfsymlink::ErrNotSymlink)
                                : mfsymlink::ReadLink((*f)->handle());
  }
  if (!target.ok()) {
    Set(resp->mutable_status(), target.error());
    return grpc::Status::OK;
  }
  resp->set_value(HostToVM(*target));
  resp->mutable_status();
  return grpc::Status::OK;
}

grpc::Status Server::StatFs(grpc::ServerContext*, const pb::StatFsRequest* req, pb::StatFsResponse* resp) {
  Log().Debugf("StatFs %s", req->name());
  auto host = HostPath(req->name());
  if (!host.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, host.error().Message());
  if (base::Error err = pathController_->Approve(*host)) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  Confined reach(*pathController_, Confined::kEveryRefusal);
  auto st = platform::StatFs(*host);
  if (!st.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, st.error().Message());
  *resp = std::move(*st);
  return grpc::Status::OK;
}

// ---- calls that name a descriptor ----

#define NORVAK_LOOKUP(of, level, ...)                 \
  OpenFile of;                                        \
  if (!Get(req->filedescriptor(), of)) {              \
    Log().level(__VA_ARGS__);                         \
    Set(resp->mutable_status(), Errno::kEBADF);       \
    return grpc::Status::OK;                          \
  }

grpc::Status Server::GetAttrFileDescriptor(grpc::ServerContext*, const pb::GetAttrFileDescriptorRequest* req,
                                           pb::GetAttrResponse* resp) {
  const pb::Owner* owner = OwnerOf(FakeOwner, &req->context(), req->has_context());
  NORVAK_LOOKUP(of, Infof, "GetAttrFileDescriptor %s: file descriptor not found", req->filedescriptor())
  Log().Debugf("GetAttrFileDescriptor %s (%s)", of.path, of.handle);
  auto attrs = platform::GetAttrFD(*of.file, owner, MfSymlinks);
  if (!attrs.ok()) {
    Log().Infof("GetAttrFileDescriptor %s (%s): %v. Will return EBADF.", of.path, of.handle, attrs.error());
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  *resp = std::move(attrs->reply);
  return grpc::Status::OK;
}

grpc::Status Server::ChmodFileDescriptor(grpc::ServerContext*, const pb::ChmodFileDescriptorRequest* req,
                                         pb::ChmodResponse* resp) {
  Log().Debugf("ChmodFileDescriptor %s %d", req->filedescriptor(), req->mode());
  NORVAK_LOOKUP(of, Infof, "ChmodFileDescriptor %s %d: file descriptor not found", req->filedescriptor(), req->mode())
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEPERM);
    return grpc::Status::OK;
  }
  auto fi = winfs::GetFileInformationByHandle(of.file->handle());
  if (!fi.ok()) {
    Set(resp->mutable_status(), fi.error());
    return grpc::Status::OK;
  }
  uint32_t want = (req->mode() & 0200) ? (fi->attributes & ~winfs::FILE_ATTRIBUTE_READONLY)
                                       : (fi->attributes | winfs::FILE_ATTRIBUTE_READONLY);
  Set(resp->mutable_status(),
      want == fi->attributes ? base::Error() : winfs::SetFileAttributesByHandle(of.file->handle(), want));
  return grpc::Status::OK;
}

grpc::Status Server::ChownFileDescriptor(grpc::ServerContext*, const pb::ChownFileDescriptorRequest* req,
                                         pb::ChownResponse* resp) {
  Log().Debugf("ChownFileDescriptor %s %d %d", req->filedescriptor(), req->uid(), req->gid());
  NORVAK_LOOKUP(of, Infof, "ChownFileDescriptor %s %d %d: file descriptor not found", req->filedescriptor(), req->uid(),
                req->gid())
  Set(resp->mutable_status(), base::Error::New("Fchown not supported by windows"));
  return grpc::Status::OK;
}

grpc::Status Server::UtimensFileDescriptor(grpc::ServerContext*, const pb::UtimensFileDescriptorRequest* req,
                                           pb::UtimensResponse* resp) {
  NORVAK_LOOKUP(of, Infof, "UtimensFileDescriptor %s %d %d: file descriptor not found", req->filedescriptor(),
                req->atime(), req->mtime())
  Log().Debugf("UtimensFileDescriptor %s (%s) %d %d", of.handle, of.path, req->atime(), req->mtime());
  Set(resp->mutable_status(), platform::Fchtimes(*of.file, req->atime(), req->mtime()));
  return grpc::Status::OK;
}

grpc::Status Server::TruncateFileDescriptor(grpc::ServerContext*, const pb::TruncateFileDescriptorRequest* req,
                                            pb::TruncateResponse* resp) {
  NORVAK_LOOKUP(of, Errorf, "TruncateFileDescriptor %s %d: file descriptor not found", req->filedescriptor(), req->size())
  Log().Debugf("TruncateFileDescriptor %s (%s) %d", of.handle, of.path, req->size());
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  Set(resp->mutable_status(), winfs::SetEndOfFile(of.file->handle(), req->size()));
  return grpc::Status::OK;
}

grpc::Status Server::AllocateFileDescriptor(grpc::ServerContext*, const pb::AllocateFileDescriptorRequest* req,
                                            pb::AllocateResponse* resp) {
  if (req->mode() != 0) {
    Set(resp->mutable_status(), Errno::kEOPNOTSUPP);
    return grpc::Status::OK;
  }
  NORVAK_LOOKUP(of, Errorf, "AllocateFileDescriptor %s %d: file descriptor not found", req->filedescriptor(),
                req->mode())
  Log().Debugf("AllocateFileDescriptor %s (%s) %d %d", of.handle, of.path, req->offset(), req->length());
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  auto fi = winfs::GetFileInformationByHandle(of.file->handle());
  if (!fi.ok()) {
    Log().Errorf("AllocateFileDescriptor %s: fstat failed: %s", req->ShortDebugString(), fi.error());
    Set(resp->mutable_status(), fi.error());
    return grpc::Status::OK;
  }
  const int64_t end = static_cast<int64_t>(req->offset() + req->length());
  if (static_cast<int64_t>(fi->size) < end) {
    Set(resp->mutable_status(), winfs::SetEndOfFile(of.file->handle(), static_cast<uint64_t>(end)));
    return grpc::Status::OK;
  }
  resp->mutable_status();
  return grpc::Status::OK;
}

size_t Server::ReadInto(const pb::ReadRequest& req, const std::function<char*(size_t)>& room, pb::Status* status) {
  OpenFile of;
  if (!Get(req.filedescriptor(), of)) {
    Log().Infof("Read %s at %d of length %d: file descriptor not found", req.filedescriptor(), req.offset(),
                req.len());
    Set(status, Errno::kEBADF);
    return 0;
  }
  Log().Debugf("Read %s (%s) at %d of length %d", of.path, of.handle, req.offset(), req.len());
  if (of.file->IsHostRoot()) {
    Set(status, Errno::kEISDIR);
    return 0;
  }
  // Read straight into the answer, sized by what a file holds now: what a read of a file
  // allocates is what it returns, whatever length it asks for.
  size_t want = std::min(req.len(), kMaxRead);
  if (auto size = winfs::GetFileSizeEx(of.file->handle()); size.ok())
    want = *size > req.offset() ? std::min<uint64_t>(want, *size - req.offset()) : 0;
  char* data = want > 0 ? room(want) : nullptr;
  size_t got = 0;
  base::Error err;
  while (got < want) {
    auto n = winfs::ReadFile(of.file->handle(), data + got, want - got, req.offset() + got);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  Set(status, err);
  return got;
}

grpc::Status Server::Read(grpc::ServerContext*, const pb::ReadRequest* req, pb::ReadResponse* resp) {
  std::string* data = resp->mutable_data();
  const size_t got = ReadInto(*req, [data](size_t n) {
    data->resize(n);
    return data->data();
  }, resp->mutable_status());
  data->resize(got);
  return grpc::Status::OK;
}

void Server::WriteFrom(const std::string& fd, uint64_t offset, const std::vector<std::string_view>& data, size_t size,
                       pb::WriteResponse* resp) {
  OpenFile of;
  if (!Get(fd, of)) {
    Log().Infof("Write %s at %d of length %d: file descriptor not found", fd, offset, size);
    Set(resp->mutable_status(), Errno::kEBADF);
    return;
  }
  Log().Debugf("Write %s (%s) at %d of length %d", of.path, of.handle, offset, size);
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEISDIR);
    return;
  }
  // The pieces go in one gathered write, as the kernel takes them: what is left of them after
  // a short write goes in the next.
  std::vector<std::string_view> left(data.begin(), data.end());
  size_t done = 0;
  base::Error err;
  while (done < size) {
    auto n = platform::WriteFileGather(of.file->handle(), left, offset + done);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) {
      err = winfs::NewWinError(winfs::ERROR_DISK_FULL);
      break;
    }
    done += *n;
    for (size_t k = *n; k > 0;) {
      const size_t cut = std::min(k, left.front().size());
      left.front().remove_prefix(cut);
      k -= cut;
      if (left.front().empty()) left.erase(left.begin());
    }
  }
  resp->set_nbytes(static_cast<uint32_t>(done));
  Set(resp->mutable_status(), err);
}

grpc::Status Server::Write(grpc::ServerContext*, const pb::WriteRequest* req, pb::WriteResponse* resp) {
  WriteFrom(req->filedescriptor(), req->offset(), {req->data()}, req->data().size(), resp);
  return grpc::Status::OK;
}

grpc::Status Server::Release(grpc::ServerContext*, const pb::ReleaseRequest* req, pb::ReleaseResponse* resp) {
  OpenFile of;
  if (!Delete(req->filedescriptor(), of)) {
    Log().Infof("Release %s: file descriptor not found", req->filedescriptor());
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  Log().Debugf("Release %s (%s)", of.handle, of.path);
  EndOpenFile(of);
  resp->mutable_status();
  return grpc::Status::OK;
}

}  // namespace norvak::grpcfuse::server
