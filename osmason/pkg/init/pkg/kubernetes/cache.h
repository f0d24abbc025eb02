// The cluster's node programs, copied out of the binaries image into a cache of the VM, and
// the helpers that unpack archives, run commands and bind folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/client/client.h"
#include "osmason/pkg/init/pkg/kubernetes/config.h"

namespace norvak::osmason::init::kubernetes {

inline constexpr const char* kCacheDir = "/var/lib/kube-binary-cache-debian";

// Copies what the cache lacks out of the image, which must carry a digest this VM trusts.
base::Error populateCache(const base::Context& ctx, const Config& cfg, const std::string& image);

base::Error copyFromContainer(const base::Context& ctx, engineclient::client::Client& client, const std::string& id,
                              const std::string& path, const std::string& dest);

// Puts the entries of a tar stream into the cache folder dir, each whole or not at all: they
// are unpacked into a folder of their own below dir first and then renamed into place, so
// that a fill cut short never leaves a truncated program that later starts would use.
base::Error cacheFromArchive(httpclient::ReadCloser& tar, const std::string& dir);

// Unpacks the archive (gzip-compressed when its name ends in ".tgz" or ".gz") into dest.
base::Error unTarFile(const std::string& archive, const std::string& dest, mode_t mode);

// Unpacks a tar stream below dest: regular files and folders only. An entry that is absolute,
// holds "..", is a link or a device, or would pass through a link, is refused.
base::Error ExtractBeneath(httpclient::ReadCloser& in, const std::string& dest);

// Runs program (a name is looked up on the configuration's search path) to its end, its
// output going to this process's standard error; killed when ctx ends.
base::Error invoke(const base::Context& ctx, const Config& cfg, const std::string& program,
                   const std::vector<std::string>& args);

// The full path of program on the configuration's search path (a path is kept as it is).
base::Result<std::string> lookPath(const Config& cfg, const std::string& program);

base::Error makeBindMount(const std::string& source, const std::string& target, mode_t mode, bool recursive);

// Installs the cluster's two controllers and waits until their containers run.
base::Error EnsureKubeControllers(const base::Context& ctx, const Config& cfg);
base::Error ensureKubeControllers(const base::Context& ctx, const Config& cfg);

}  // namespace norvak::osmason::init::kubernetes
