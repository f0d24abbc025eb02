/*
 * Tells, over a GET route, how much of each requested path exists in an image. The engine inspects
 * the image, a mounter is made from that inspection, and checkPaths mounts, looks up, unmounts and
 * clears its folder in that order. The lookup starts at a descriptor of the mounted root and
 * shortens a path until something opens. Bad parameters, a failed inspection or a refused mounter
 * give a 400; a failed check gives a 500 unless the image has gone meanwhile.
 */
#include "osmason/pkg/common/image-inspector/inspector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/client.h"
#include "platform/beneath.h"
#include "platform/filepath.h"

namespace norvak::osmason::common::imageinspector {
namespace {

const logger::ComponentLogger& log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("image-inspector"));
  return *l;
}

// Owns a descriptor for one scope; a negative value means none, so the result of a failed open can
// be wrapped and tested as well.
struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string p(path);
  if (!base::HasPrefix(p, "/")) p = "/" + p;
  return platform::Clean(p);
}

base::Result<std::map<std::string, std::string>> listSubPaths(const std::string& root,
                                                              const std::vector<std::string>& paths) {
  fd dir{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.v < 0) return base::PathErrno("open", root, errno);
  std::map<std::string, std::string> out;
  for (const auto& requested : paths) {
    if (requested.empty()) continue;
    std::string p = cleanPath(requested);
    // The match is on the text, not on path elements, so a name such as "file..txt" is refused
    // too. One refused path fails the whole call.
    if (base::Contains(p, "..")) return base::Errorf("invalid path: %q", requested);
    for (;;) {
      // The leading slash is cut to look up relative to dir, and "/" becomes "." for the root
      // itself. "/usr/bin/missing/deeper" is tried, then "/usr/bin/missing", then "/usr/bin",
      // which opens and is stored under the path as requested.
      fd found{platform::OpenInRoot(dir.v, p == "/" ? "." : p.substr(1), O_PATH)};
      if (found.v >= 0) {
        out[requested] = p;
        break;
      }
      // A missing element is the one error that shortens the path. An element below a plain file
      // gives ENOTDIR and fails the whole call.
      if (errno != ENOENT) return base::PathErrno("open", p, errno);
      if (p == "/") break;
      p = platform::Dir(p);
    }
  }
  return out;
}

base::Result<std::map<std::string, std::string>> checkPaths(const base::Context& ctx, imagefs::Mounter& mounter,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& scratchRoot) {
  const std::string folder = scratchRoot + "/" + imagefs::ScratchFolderName();
  if (auto err = platform::MkdirAll(folder, 0700)) return base::Errorf("mkdirAll %s: %w", folder, err);
  base::Result<std::map<std::string, std::string>> out = base::Error::New("not mounted");
  base::Error mounted = mounter.Mount(ctx, folder);
  if (!mounted) {
    out = listSubPaths(folder, paths);
    // Runs whether or not the lookup succeeded, and the lookup's result is returned in either
    // case.
    if (auto err = mounter.Umount(ctx)) {
      // The image may still be mounted there: removing the folder's contents would reach
      // through the mount into the image's own files.
      log().Errorf("%v; leaving %s in place", err, folder);
      return out;
    }
  } else {
    out = mounted;
  }
  // Reached after a successful unmount or a failed mount. A folder that can't be removed is logged
  // and leaves the answer as it is.
  fd parent{::open(scratchRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  base::Error removed = parent.v < 0 ? base::PathErrno("open", scratchRoot, errno)
                                     : platform::RemoveAllAt(parent.v, platform::Base(folder), folder);
  if (removed) log().Errorf("removeAll %s: %v", folder, removed);
  return out;
}

base::Result<std::unique_ptr<ipc::Server>> NewServer(const Options& opts) {
  auto client = engineclient::client::NewClientWithOpts(
      {engineclient::client::WithHost(opts.EngineHost),
       engineclient::client::WithHTTPHeaders({{"User-Agent", "Norvak-Desktop-VM"}})});
  if (!client.ok()) return client.error();
  engineclient::client::ClientPtr engine = *client;
  auto server = ipc::NewServer("image-inspector", "image-inspector");
  server->GET("/most-common-path", [engine, at = opts.At](ipc::Session& s) -> base::Error {
    auto all = s.QueryParams();
    auto p = all.find("paths");
    if (p == all.end() || p->second.empty()) return s.BadRequestf("parameter 'paths' is required");
    const std::vector<std::string> paths = base::Split(p->second.front(), ",");
    const std::string image = s.QueryParam("image");
    if (image.empty()) return s.BadRequestf("parameter 'image' is required");
    auto inspect = engine->ImageInspect(s.RequestContext(), image);
    if (!inspect.ok()) return s.BadRequest(inspect.error());
    auto mounter = imagefs::NewMounter(*inspect, at);
    if (!mounter.ok()) return s.BadRequest(mounter.error());
    auto found = checkPaths(s.RequestContext(), **mounter, paths, at.ScratchRoot);
    if (found.ok()) return s.JsonResponse(*found);
    // Asked again so that an image deleted during the check is answered with the engine's error as
    // a 400; if it is still known, the check's own error goes out as a 500.
    if (auto again = engine->ImageInspect(s.RequestContext(), image); !again.ok()) return s.BadRequest(again.error());
    return s.InternalError(found.error());
  });
  return server;
}

base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, const Options& opts) {
  auto server = NewServer(opts);
  if (!server.ok()) return server.error();
  return (*server)->Run(ctx, listener);
}

}  // namespace norvak::osmason::common::imageinspector
