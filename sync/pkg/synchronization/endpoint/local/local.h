// The endpoint over a folder of this machine: scanning with a cache kept on disk, staging
// received files outside (or beside) the root, supplying contents, applying changes, and
// the watch loops that wake Poll and let the next scan reuse what a watcher vouches for.
// The host and the agent in the VM build the same endpoint.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/logging/logger.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/synchronization/endpoint/endpoint.h"

namespace norvak::sync::endpoint::local {

// root is absolute and normalised; the configuration was validated.
base::Result<std::unique_ptr<Endpoint>> NewEndpoint(logging::Logger logger, const std::string& root,
                                                    const std::string& session, synchronization::Version version,
                                                    const synchronization::Configuration& configuration, bool alpha);

// Where the endpoint keeps its scan cache and stages in the data-directory mode.
base::Result<std::string> PathForCache(const std::string& session, bool alpha);
base::Result<std::string> PathForSyncwrightStagingRoot(const std::string& session, bool alpha);
std::string PathForNeighboringStagingRoot(const std::string& root, const std::string& session, bool alpha);
std::string PathForInternalStagingRoot(const std::string& base, const std::string& session, bool alpha);

// A sidecar volume's mount point ("/volumes/NAME") for a path in it, else "".
std::string VolumeMountPointForPath(const std::string& path);

// Gives a sidecar volume that holds nothing yet the ownership and permission bits asked for;
// a volume with contents is left alone. volumesDirectory is where the volumes are mounted.
base::Error SetVolumeOwnershipAndPermissionsIfEmpty(const std::string& name,
                                                    const filesystem::OwnershipSpecification* ownership,
                                                    filesystem::Mode mode,
                                                    const std::string& volumesDirectory = "/volumes");

}  // namespace norvak::sync::endpoint::local
