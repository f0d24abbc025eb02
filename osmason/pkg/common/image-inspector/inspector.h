// The image inspector service on "image-inspector.sock": for a list of paths, the deepest part
// of each that exists inside an image. Each request mounts the image read-only in a scratch
// folder of its own and looks the paths up with the image's root as the root, so no link in
// the image leads out of it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "osmason/pkg/common/image-inspector/imagefs/mounter.h"
#include "platform/conn.h"

namespace norvak::ipc {
class Server;
}  // namespace norvak::ipc

namespace norvak::osmason::common::imageinspector {

// "/" in front when missing, then cleaned lexically.
std::string cleanPath(std::string_view path);

// For each non-empty path, the deepest of it that exists beneath root (a folder), keyed by the
// path as given; a path of which not even "/" exists gets no key.
base::Result<std::map<std::string, std::string>> listSubPaths(const std::string& root,
                                                              const std::vector<std::string>& paths);

// Mounts the image in a fresh scratch folder below scratchRoot, looks the paths up and removes
// the mount and the folder again.
base::Result<std::map<std::string, std::string>> checkPaths(const base::Context& ctx, imagefs::Mounter& mounter,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& scratchRoot = "/run/inspector");

struct Options {
  // The VM's engine.
  std::string EngineHost = "unix:///var/run/norvak.sock";
  imagefs::Locations At;
};

// Serves the route on listener until ctx ends.
base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, const Options& opts = {});
// The server Run serves, for an owner that serves it from the event loop.
base::Result<std::unique_ptr<ipc::Server>> NewServer(const Options& opts = {});

}  // namespace norvak::osmason::common::imageinspector
