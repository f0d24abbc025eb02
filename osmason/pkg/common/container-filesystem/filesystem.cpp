/*
 * Serves three routes: a live stream of a container folder's changes, a delete inside a container,
 * and the listing of folders in an image. The two container routes ask the engine for the
 * container's process id and open that process's root as a descriptor, beneath which the path is
 * then resolved. The stream copies a watcher's batches to the client, while the delete works from
 * the opened parent folder. The image route needs no container and gets its files from an image
 * storage.
 */
#include "osmason/pkg/common/container-filesystem/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "engineclient/client/client.h"
#include "osmason/pkg/common/container-filesystem/watcher/watcher.h"
#include "osmason/pkg/common/container-filesystem/worker/worker.h"
#include "platform/beneath.h"
#include "platform/filepath.h"

namespace norvak::osmason::common::containerfs {
namespace {

// A descriptor shared by whoever still needs it, closed with the last.
using SharedFd = std::shared_ptr<int>;
// The deleter closes the descriptor and frees its heap copy when the last holder lets go. A
// negative value is not closed.
SharedFd shareFd(int fd) {
  return SharedFd(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

// A container path without its leading "/": what openat2 resolves from the root.
std::string relative(const std::string& cpath) { return cpath == "/" ? "." : cpath.substr(1); }

struct location {
  int64_t pid = 0;
  std::string path;  // the container path
  SharedFd root;     // /proc/<pid>/root
  std::string shown() const { return platform::Join("/proc/" + std::to_string(pid) + "/root", path); }
};

base::Result<location> getPath(engineclient::client::Client& engine, ipc::Session& s) {
  location l;
  l.path = containerPath(s.QueryParam("path"));
  // A context of its own: the stream's request context must not end the inspection early.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto c = engine.ContainerInspect(ctx, s.QueryParam("container-id"));
  cancel();
  if (!c.ok()) return c.error();
  if (c->ContainerJSONBase && c->ContainerJSONBase->State) l.pid = c->ContainerJSONBase->State->Pid;
  if (l.pid == 0) return base::Errorf("failed to access container filesystem");
  const std::string root = "/proc/" + std::to_string(l.pid) + "/root";
  // The descriptor pins this very directory, so a pid that ends and is reused later cannot turn
  // the request to another process's root. O_PATH is enough, as it only serves as a starting
  // point.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("failed to access container filesystem: %w", base::PathErrno("open", root, errno));
  l.root = shareFd(fd);
  return l;
}

// Runs until the request ends, the watcher reports an error or its events end. Before the first
// batch a failure can still be answered with an error status; afterwards the 200 is out and the
// error is only returned.
base::Error watchFileSystem(ipc::Session& s, const location& l) {
  SharedFd root = l.root;
  const std::string rel = relative(l.path);
  // The opener may run long after this line, so it holds its own share of the root descriptor. It
  // resolves the folder anew at each call, with the container's root as the root.
  auto w = watcher::NewWatcher(l.shown(), [root, rel] { return platform::OpenInRoot(*root, rel, O_PATH | O_DIRECTORY); });
  if (!w.ok()) return s.InternalError(w.error());
  // Declared after w, so it is destroyed first and stops a watcher that still exists. After an
  // explicit Stop the second one does nothing.
  struct stopOnExit {
    watcher::Watcher& w;
    ~stopOnExit() { w.Stop().IgnoreError(); }  // the stream's own outcome is answered
  } stop{**w};
  const base::Context ctx = s.RequestContext();
  bool started = false;
  for (;;) {
    std::optional<watcher::Batch> batch;
    std::optional<base::Error> err;
    bool closed = false;
    int fired = base::Select(ctx, {base::SelectCase::Recv<watcher::Batch>((*w)->Events(),
                                                                          [&](std::optional<watcher::Batch> b) {
                                                                            closed = !b;
                                                                            batch = std::move(b);
                                                                          }),
                                   base::SelectCase::Recv<base::Error>((*w)->Errors(), [&](std::optional<base::Error> e) {
                                     err = std::move(e);
                                   })});
    if (fired < 0) return (*w)->Stop();
    if (err) return started ? *err : s.InternalError(*err);
    if (closed) return {};
    if (!batch) continue;
    if (!started) {
      auto& h = s.Context().ResponseHeader();
      h.Set("Cache-Control", "no-cache");
      h.Set("Connection", "keep-alive");
      h.Set("Access-Control-Allow-Origin", "*");
      if (auto e = s.Context().StartStream(200, "text/plain; charset=utf-8")) return e;
      // Recorded once the status line is out: a later failure only ends the stream.
      s.OK().IgnoreError();
      started = true;
    }
    // Each batch is one "data: " line followed by a blank line, so for an empty folder the stream
    // starts with "data: {}". A failed write ends the stream.
    if (auto e = s.Context().WriteChunk("data: " + watcher::BatchJSON(*batch) + "\n\n")) {
      return base::Errorf("sending event: %w", e);
    }
  }
}

}  // namespace

std::string containerPath(std::string_view path) { return platform::Clean("/" + std::string(path)); }

// Splits the path into parent and name and opens only the parent, so the entry itself is not
// followed. The type check and the removal both go through this descriptor, so swapping the
// parent's path in the meantime does not move them elsewhere.
base::Error deleteInRoot(int rootfd, const std::string& path) {
  const std::string cpath = containerPath(path);
  if (cpath == "/") return base::Errorf("invalid operation");
  // For "/etc/hosts" the parent is "etc" and the name "hosts"; for "/hosts" the parent becomes
  // ".".
  const std::string parent = relative(platform::Dir(cpath));
  const std::string name = platform::Base(cpath);
  int dir = platform::OpenInRoot(rootfd, parent, O_RDONLY | O_DIRECTORY);
  if (dir < 0) {
    // Without the parent the entry cannot exist either, which counts as done.
    if (errno == ENOENT) return {};
    return base::PathErrno("open", platform::Dir(cpath), errno);
  }
  std::unique_ptr<int, void (*)(int*)> closer(&dir, [](int* fd) { ::close(*fd); });
  struct stat st {};
  // Judges a link as a link, so one that points to a device can still be deleted.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErrno("lstat", cpath, errno);
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) return base::Errorf("invalid operation");
  return platform::RemoveAllAt(dir, name, cpath);
}

// Builds the routes but does not listen; Run or another owner does that. The handlers capture the
// engine and the storage by value, since they are called after this function has returned.
base::Result<std::unique_ptr<ipc::Server>> NewServer(const std::string& engineHost) {
  // The VM's own engine client: the host's default options name host paths, which the VM lacks.
  auto client = engineclient::client::NewClientWithOpts(
      {engineclient::client::WithHost(engineHost),
       engineclient::client::WithHTTPHeaders({{"User-Agent", "Norvak-Desktop-VM"}})});
  if (!client.ok()) return client.error();
  engineclient::client::ClientPtr engine = *client;
  auto storage = std::shared_ptr<worker::ImageStorage>(worker::NewImageStorage(engine));
  auto server = ipc::NewServer("container-filesystem", "container-filesystem");
  server->GET("/container/filesystem", [engine](ipc::Session& s) -> base::Error {
    auto l = getPath(*engine, s);
    if (!l.ok()) return s.BadRequest(l.error());
    return watchFileSystem(s, *l);
  });
  server->DELETE("/container/filesystem", [engine](ipc::Session& s) -> base::Error {
    auto l = getPath(*engine, s);
    if (!l.ok()) return s.InternalError(l.error());
    if (auto err = deleteInRoot(*l->root, l->path)) return s.InternalError(err);
    return s.OK();
  });
  server->GET("/image/files", [engine, storage](ipc::Session& s) -> base::Error {
    auto all = s.QueryParams();
    auto p = all.find("paths");
    if (p == all.end() || p->second.empty()) return s.BadRequestf("parameter paths is required");
    std::vector<std::string> paths = base::Split(p->second.front(), ",");
    std::string id = s.QueryParam("id");
    if (id.size() < 10) return s.BadRequestf("id with a minimum of 10 characters is required");
    auto img = engine->ImageInspect(s.RequestContext(), id);
    if (!img.ok()) return s.BadRequest(img.error());
    // Passes the ID the engine reported, not the text of the request, so a shortened and a full id
    // lead the storage to the same image.
    auto r = storage->GetFiles(s.RequestContext(), img->ID, paths);
    if (!r.ok()) return s.InternalError(r.error());
    return s.JsonResponse(*r);
  });
  return server;
}

base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, const std::string& engineHost) {
  auto server = NewServer(engineHost);
  if (!server.ok()) return server.error();
  return (*server)->Run(ctx, listener);
}

}  // namespace norvak::osmason::common::containerfs
