#include "osmason/pkg/init/fs/events.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "osmason/pkg/init/fs/log.h"

namespace norvak::osmason::init::fs {

namespace {

constexpr std::array<std::string_view, 5> kFiles = {"attrib", "modify", "create", "unlink", "dinval"};

// "/host_mnt" + "/Users/me" or "C:/Users": one separator between the parts, none at the end.
std::string JoinPath(std::string_view root, std::string_view rest) {
  std::string joined = std::string(root) + "/" + std::string(rest), out;
  for (char c : joined)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// An outcome that leaves nothing stale: OK, or the platform's own "does not exist".
bool Settled(const base::Error& err) {
  if (err.ok()) return true;
  if (base::As<WireCodeError>(err)) return false;
  return base::IsNotExist(err);
}

// Whether the injection file was not there to open.
bool noInjectionFiles(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap())
    if (base::IsNotExist(e)) return true;
  return false;
}

}  // namespace

base::Error CheckComponents(const std::vector<std::string>& components) {
  for (const auto& c : components)
    if (c.empty() || c == "." || c == ".." || c.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return base::Errorf("invalid path component %q", c);
  return {};
}

base::Result<std::string> VMPath(PathRewriter& rewriter, const std::vector<std::string>& components) {
  if (auto err = CheckComponents(components)) return err;
  auto mapped = rewriter.GetClientPath(ToUnix(components));
  if (!mapped.ok()) return mapped.error();
  return JoinPath(mapped->first, mapped->second);
}

std::string InjectionMessage(KernelEvent kind, int64_t size, std::string_view path) {
  std::string out;
  if (kind == KernelEvent::kModify) {
    uint64_t u = static_cast<uint64_t>(size);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  out += path;
  return out;
}

base::Error WriteMessage(int fd, std::string_view message, const std::string& path) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ssize_t n = ::write(fd, message.data(), message.size());
  if (n < 0) return base::Errno(errno);
  if (static_cast<size_t>(n) < message.size())
    return base::Error::New(base::Sprintf("short write of %d < %d to %s", n, message.size(), path));
  return {};
}

Injector::~Injector() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

base::Error Injector::Inject(int64_t, KernelEvent kind, int64_t size, std::string_view path) {
  std::lock_guard lock(m_);
  auto k = static_cast<size_t>(kind);
  std::string file = dir_ + "/" + std::string(kFiles[k]);
  if (fds_[k] < 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::Wrap(base::Errno(errno), "opening " + file);
    fds_[k] = fd;
  }
  return WriteMessage(fds_[k], InjectionMessage(kind, size, path), file);
}

base::Error FuseInvalidator::All(const base::Context&, const std::vector<std::string>& path) {
  auto found = s_->GetMount(path);
  if (!found.ok()) return found.error();
  return WireError(found->row.handle->All(0, found->relative));
}

base::Error FuseInvalidator::Entry(const base::Context&, const std::vector<std::string>& dir,
                                   const std::string& name) {
  auto found = s_->GetMount(dir);
  if (!found.ok()) return found.error();
  return WireError(found->row.handle->Entry(0, found->relative, name));
}

base::Error FuseInvalidator::Path(const base::Context&, const std::vector<std::string>& path) {
  auto found = s_->GetMount(path);
  if (!found.ok()) return found.error();
  return WireError(found->row.handle->Path(0, found->relative));
}

base::Error FuseInvalidator::Raise(const base::Context&, KernelEvent kind, const std::vector<std::string>& path) {
  auto found = s_->GetMount(path);
  if (!found.ok()) return found.error();
  return WireError(found->row.handle->Raise(kind, found->relative));
}

base::Error KernelInvalidator::All(const base::Context&, const std::vector<std::string>& path) {
  auto fail = [](const base::Error& err) { return base::Wrap(err, "injecting invalidate dentry cache event"); };
  if (auto err = injector_.Inject(0, KernelEvent::kInvalidate, -1, JoinPath(kHostMount, ToUnix(path)))) return fail(err);
  for (size_t n = path.size(); n-- > 0;) {
    std::vector<std::string> prefix(path.begin(), path.begin() + static_cast<ptrdiff_t>(n));
    if (auto err = injector_.Inject(0, KernelEvent::kModify, -1, JoinPath(kHostMount, ToUnix(prefix))))
      return fail(err);
  }
  return {};
}

EventServer::EventServer(const base::Context& ctx, std::shared_ptr<PathRewriter> rewriter,
                         std::shared_ptr<Invalidator> invalidator, EventServerOptions opts)
    : ctx_(ctx),
      rewriter_(std::move(rewriter)),
      invalidator_(std::move(invalidator)),
      opts_(std::move(opts)),
      injector_(opts_.injectDir) {
  task_ = base::Task("event injection", [this] {
    while (auto q = queue_.Recv()) {
      if (auto err = InjectEvent(q->msg)) Log().Errorf("%v", err);
      (void)q->done->TrySend(true);  // room for one: the only answer
    }
  });
}

EventServer::~EventServer() {
  queue_.Close();
  task_.Join();
}

base::Error EventServer::InjectEvent(const pb::EventMessage& msg) {
  auto vmPath = VMPath(*rewriter_, {msg.path().begin(), msg.path().end()});
  if (!vmPath.ok())
    return base::Errorf("unable to inject filesystem event for %v: %v", msg.ShortDebugString(), vmPath.error());
  KernelEvent kind;
  switch (msg.action()) {
    case pb::EventMessage::Created: kind = KernelEvent::kCreate; break;
    case pb::EventMessage::Removed: kind = KernelEvent::kUnlink; break;
    case pb::EventMessage::ChangeContents: kind = KernelEvent::kModify; break;
    case pb::EventMessage::ChangeAttributes: kind = KernelEvent::kAttrib; break;
    default: return base::Errorf("unknown event action type %d", static_cast<int>(msg.action()));
  }
  base::Error err = injector_.Inject(msg.timestamp(), kind, opts_.useLibkrun ? msg.size() : -1, *vmPath);
  // A kernel without injection files is told through the mount itself.
  if (noInjectionFiles(err)) return invalidator_->Raise(ctx_, kind, {msg.path().begin(), msg.path().end()});
  return err;
}

std::string EventServer::invalidate(const pb::EventMessage& msg) {
  std::vector<std::string> path(msg.path().begin(), msg.path().end());
  base::Error err;
  std::vector<std::string> target = path;
  bool entry = (msg.action() == pb::EventMessage::Created || msg.action() == pb::EventMessage::Removed) &&
               !path.empty();
  if (entry) {
    target.pop_back();
    // The directory's own refresh below decides the answer.
    invalidator_->Entry(ctx_, target, path.back()).IgnoreError();
  }
  err = invalidator_->Path(ctx_, target);
  if (Settled(err)) return {};
  auto wrapped = base::Wrap(err, "while invalidating path " + ComponentList(target));
  return wrapped.Message() + " while invalidating path " + ComponentList(path);
}

std::string EventServer::Handle(const pb::EventMessage& msg) {
  if (auto err = CheckComponents({msg.path().begin(), msg.path().end()})) return err.Message();
  if (msg.eventslost()) {
    std::vector<std::string> path(msg.path().begin(), msg.path().end());
    auto err = invalidator_->All(ctx_, path);
    if (err.ok() || WireCodeOf(err) == kENOENT) return {};
    return err.Message();
  }
  auto [c, cancel] = base::WithTimeout(ctx_, opts_.handoffLimit);
  base::ScopedCancel release(cancel);
  auto done = std::make_shared<base::Channel<bool>>(1);
  auto sent = queue_.Send({msg, done}, c);
  if (sent && !ctx_.IsDone() && c.IsDone()) {
    // A stuck injection costs this event its notification and is reported; the service
    // itself keeps answering, so that one hung kernel write does not end file sharing.
    stuck_.fetch_add(1);
    Log().Errorf("injecting event %s blocked for %s", msg.ShortDebugString(),
                 base::FormatDuration(opts_.handoffLimit));
    return "injecting event blocked for " + base::FormatDuration(opts_.handoffLimit);
  }
  // The kernel's cached entries are dropped once the event is injected, within the same
  // limit: an injection through the mount needs the entry of what was removed, and its kind.
  if (!sent) (void)done->Recv(c);  // a slow injection that was taken goes on without us
  return invalidate(msg);
}

grpc::Status EventServer::Write(grpc::ServerContext*, const pb::EventMessage* msg, pb::ErrorResponse* resp) {
  resp->set_error(Handle(*msg));
  return grpc::Status::OK;
}

grpc::Status EventServer::WriteMany(grpc::ServerContext*, const pb::EventsMessage* msgs, pb::EventsResponse* resp) {
  for (const auto& m : msgs->messages()) resp->add_errors()->set_error(Handle(m));
  return grpc::Status::OK;
}

}  // namespace norvak::osmason::init::fs
