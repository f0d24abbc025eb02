/*
 * Serves a small IPC API for one distribution on a Unix socket: adding a mount, writing a
 * configuration file and checking health. Starting the service clears the old socket path, opens a
 * listener and hands it, with a server whose routes are already registered, to an object that runs
 * the server on a background task until it is destroyed. A write request passes the path check
 * first, and only then is its path placed under the configured root and written through a
 * temporary file.
 */
#include "osmason/pkg/guestlink/crossdistro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "base/rand.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/ipc/client.h"
#include "osmason/pkg/guestlink/log.h"

namespace norvak::osmason::guestlink {

namespace fs = std::filesystem;
using windows::crossdistro::AddMountRequest;
using windows::crossdistro::AddMountResponse;
using windows::crossdistro::WriteFileRequest;

// The result must be a single path element, since it becomes the socket's file name:
// "Ubuntu-22.04" gives "ubuntu-22-04".
std::string sanitize(std::string_view distro) {
  std::string out(distro);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '/' || c == '.') c = '-';
  }
  return out;
}

// Paths are compared as text, so another spelling of the same file, such as one with a doubled
// slash, is refused too.
base::Error checkWriteRequest(const WriteFileRequest& req) {
  // The service runs as root: it writes the one file corehost sends, not any path a caller of
  // the shared folder names.
  if (req.Path != kWslConfPath) return base::Errorf("writing %q is not allowed: only %s is written", req.Path, kWslConfPath);
  return {};
}

// Readers see either the old file or the complete new one, because the contents go to a temporary
// file that is renamed into place. The folder must already exist.
base::Error writeFileNoFollow(const std::string& path, std::string_view contents) {
  fs::path p(path);
  std::string dir = p.parent_path().string(), name = p.filename().string();
  // Each element of the folder opened without following a link.
  int dirfd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return base::PathErrno("open", "/", errno);
  for (const auto& part : fs::path(dir).relative_path()) {
    // O_NOFOLLOW covers just the last element of a path, hence one open per element: for
    // "/a/b/c.conf", "a" is opened from "/", then "b" from "a".
    int next = ::openat(dirfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(dirfd);
    if (next < 0) return base::PathErrno("open", dir, e);
    dirfd = next;
  }
  // Created in the target's own folder, because a rename cannot cross file systems.
  std::string tmp = base::Sprintf(".%s.%08x.tmp", name, static_cast<uint32_t>(base::RandomInt63()));
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    ::close(dirfd);
    return base::PathErrno("open", dir + "/" + tmp, e);
  }
  base::Error err;
  std::string_view rest = contents;
  // A write may take fewer bytes than asked, so the loop continues with the remainder.
  while (!err && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::PathErrno("write", dir + "/" + tmp, errno);
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  // The umask may have narrowed the mode at creation: 077 would leave 0600.
  if (!err && ::fchmod(fd, 0644) != 0) err = base::PathErrno("chmod", dir + "/" + tmp, errno);
  // Flushed before the rename, so that a crash cannot leave the final name on unwritten contents.
  if (!err && ::fsync(fd) != 0) err = base::PathErrno("sync", dir + "/" + tmp, errno);
  ::close(fd);
  // The rename replaces a link at the path itself rather than the file it leads to.
  if (!err && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    err = base::PathErrno("rename", path, errno);
  }
  if (err) ::unlinkat(dirfd, tmp.c_str(), 0);
  ::close(dirfd);
  return err;
}

std::unique_ptr<ipc::Server> newCrossDistroServer(const CrossDistroConfig& cfg) {
  auto server = ipc::NewServer("cross-distro", cfg.distro);
  server->AddPanicHandler(bugsnag::PanicHandler);
  auto mounts = cfg.mounts;
  server->POST("/add-mount", [mounts](ipc::Session& s) -> base::Error {
    AddMountRequest req;
    if (auto err = s.Bind(req)) return s.BadRequest(err);
    auto got = mounts->AddMount(req.Source, "rprivate");
    if (!got.ok()) return s.InternalError(got.error());
    return s.JsonResponse(AddMountResponse{req.Source, got->first, got->second});
  });
  std::string root = cfg.fileRoot;
  server->POST("/write", [root](ipc::Session& s) -> base::Error {
    WriteFileRequest req;
    if (auto err = s.Bind(req)) return s.BadRequest(err);
    if (auto err = checkWriteRequest(req)) return s.BadRequest(err);
    // Joining an absolute path would discard the root, so the leading slash is dropped: "/r" and
    // "/a/b" give "/r/a/b".
    if (auto err = writeFileNoFollow((fs::path(root) / fs::path(req.Path).relative_path()).string(), req.Contents)) {
      return s.InternalError(err);
    }
    return s.OK();
  });
  std::string engineAddress = cfg.engineSocket.starts_with("/") ? "unix://" + cfg.engineSocket : cfg.engineSocket;
  std::shared_ptr<ipc::Client> engine =
      ipc::NewClient("CrossDistroService", engineAddress, "WSL2DistroProxy", {ipc::WithPingDisabled()});
  server->GET("/check", [engine](ipc::Session& s) -> base::Error {
    auto [ctx, cancel] = base::WithTimeout(s.RequestContext(), std::chrono::seconds(1));
    base::Error ping = engine->GETWithContext(ctx, "/desktop-diagnostics/ping");
    cancel();
    if (ping) return s.InternalError(base::Error::New("failed to ping api proxy router"));
    if (auto found = base::LookPath("norvak"); !found.ok()) {
      return s.InternalErrorf("norvak not found in path: %v", found.error());
    }
    return s.OK();
  });
  return server;
}

CrossDistroService::CrossDistroService(std::unique_ptr<ipc::Server> server, std::unique_ptr<netconn::SocketListener> listener)
    : server_(std::move(server)), listener_(std::move(listener)), done_(std::make_shared<base::Channel<base::Error>>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  task_ = base::Task("cross distro service", [this, ctx] { done_->Send(server_->Run(ctx, *listener_), ctx).IgnoreError(); });
}

CrossDistroService::~CrossDistroService() {
  // Cancelling comes before joining, since the server runs until its context ends; the join keeps
  // the members alive while the task still uses them.
  cancel_();
  task_.Join();
}

base::Result<std::unique_ptr<CrossDistroService>> startCrossDistroService(const CrossDistroConfig& cfg) {
  std::error_code ec;
  fs::create_directories(cfg.socketDir, ec);
  if (ec) return base::Errorf("creating cross distro service directory: %w", base::Errno(ec.value()));
  std::string path = (fs::path(cfg.socketDir) / (sanitize(cfg.distro) + ".sock")).string();
  // Owned by root and root, this process's own: only the mode is set. The IPC server serves the
  // platform's listener, which starts without permissions and gets the mode before it listens.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("creating cross distro service socket: %w", base::PathErrno("remove", path, errno));
  }
  auto listener = platform::ListenUnix(path, 0660, nullptr);
  if (!listener.ok()) return base::Errorf("creating cross distro service socket: %w", listener.error());
  return std::make_unique<CrossDistroService>(newCrossDistroServer(cfg), std::move(*listener));
}

}  // namespace norvak::osmason::guestlink
