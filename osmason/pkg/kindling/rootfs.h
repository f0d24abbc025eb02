// The VM's root in the system distribution: ISO files of the host mounted from verified
// copies in the ISO cache, an overlay over the base image, and the mounts the VM finds there.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "osmason/pkg/kindling/kindling.h"

namespace norvak::osmason::kindling {

// Mounts the host's ISO (a path of the "/c/..." form) read-only at target, from its copy in
// the ISO cache under the data root.
base::Error mountIso(const base::Context& ctx, const Layout& l, const std::string& dataRoot,
                     const std::string& isoPath, const std::string& target);
// Mounts the Windows drive letter at folder.
base::Error ensureDriveMounted(const std::string& folder, char letter);
// The root's first part, the base image (mounted from its copy in the cache, and read ahead
// for init's start), and the rest of it: the overlay over the image and the mounts below.
base::Error mountBaseImage(const base::Context& ctx, const Layout& l, const std::string& dataRoot,
                           const RunOptions& o);
base::Error setupRootFS(const Layout& l, const std::string& dataRoot);

}  // namespace norvak::osmason::kindling
