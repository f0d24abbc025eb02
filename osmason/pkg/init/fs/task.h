// init's "fs" task: the file-sharing server and the mounts of the configured mode, in order.
// Declared in init's own namespace so that the task table needs none of the package's names.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "osmason/pkg/init/metadata/metadata.h"

namespace norvak::osmason::init {

struct FileSharingTask {
  // Each waits for its event: false when ctx ended first.
  std::function<bool(const base::Context&)> metadataReady, fakeownerLoaded;
  std::function<void()> fsReady;
  // The kernel command line and the folder of forwarded host services: where the host file
  // server is reached.
  std::string cmdline, forwardDir;
  // The local VM has no fakeowner module, virtiofs devices or hostfold transport.
  bool localVM = false;
  // The host's settings and information, for the modes that mount directory by directory.
  std::function<base::Result<metadata::FlatSettings>(const base::Context&)> settings;
  std::function<base::Result<metadata::HostInfo>(const base::Context&)> hostInfo;
  // Empty: the VM's own places.
  std::string modeFile, eventSocket, mountSocket, hostMount, injectDir;
};

// Ends without error when ctx ends before the host metadata is ready; otherwise serves
// until ctx ends or the services fail.
base::Error RunFileSharing(const base::Context& ctx, FileSharingTask task);

}  // namespace norvak::osmason::init
