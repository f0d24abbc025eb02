// The short-lived containers through which the manager works on an environment's code: the
// image pull through the command line, a one-shot command in the Git helper image, the clone
// into the environment's source mount, and the copy between the volume and the host folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "engineclient/api/types/container/config.h"
#include "engineclient/api/types/mount/mount.h"
#include "engineclient/client/client.h"
#include "worktable/pkg/devenvs/devenvs.h"
#include "worktable/pkg/progress/progress.h"
#include "worktable/pkg/urlparser/urlparser.h"

namespace norvak::worktable::manager {

// Where the host folder is seen by the copy between it and the volume.
inline constexpr const char* kHostCopyFolder = "/com.norvak.devenvironments.host_copy";

// `norvak pull image`; its output reaches the log only at the most detailed level.
[[nodiscard]] base::Error pullImage(const base::Context& ctx, const std::string& image);

struct GitHelperResult {
  int64_t status = 0;
  std::string output;  // its standard output
};

// One command in a container of config (its image, entry point, user...), with the record's
// labels and source mount; the image is pulled once when the engine does not have it. A
// command that exits with a failure is no error here: its status is returned. The container is
// removed on every way out.
base::Result<GitHelperResult> runGitHelper(const base::Context& ctx, engineclient::client::Client& client,
                                           const devenvs::DevEnv& env, engineclient::api::types::container::Config config);

// Clones the repository into the source mount through a clone container carrying the host's
// credentials and keys; the container is removed on every way out. Given removal, the
// removal after a clone that succeeded runs on that task, for the caller to join: it is the
// engine's work alone, and the steps after the clone need not wait for it. When ownershipLeft
// answers true once the clone has succeeded, the caller gives the files to their user.
[[nodiscard]] base::Error Clone(const base::Context& ctx, progress::Logger& logger, const std::string& repoURL,
                                const std::vector<std::string>& labels,
                                const engineclient::api::types::mount::Mount& source, const urlparser::ParsedURL& parsed,
                                base::Task* removal = nullptr, std::function<bool()> ownershipLeft = nullptr);

// Copies the volume's code to the host folder (toHost) or back, keeping what is newer on the
// other side; a copy that fails inside the container still counts as done. The helper image is
// pulled first, unless pulled gives the outcome of a pull made for this copy beforehand.
[[nodiscard]] base::Error syncVolume(const base::Context& ctx, engineclient::client::Client& client, bool toHost,
                                     const devenvs::DevEnv& env, const base::Error* pulled = nullptr);

// A container of the copy's configuration (both folders, the labels) that waits instead of
// copying, started while the repository is cloned: the copy towards the host and the search
// for the project's file then run in it as commands, with no container to start on the way.
// The host copy's folder must exist. Removed with removeReader.
[[nodiscard]] base::Result<std::string> startReader(const base::Context& ctx, engineclient::client::Client& client,
                                                    const devenvs::DevEnv& env);
void removeReader(engineclient::client::Client& client, const std::string& id);
// syncVolume towards the host (toHost) or back, as a command of the reader; with giveToUser,
// the volume's code is first given to the user that owns it, as the clone does (a failure of
// that is the error).
[[nodiscard]] base::Error syncVolumeIn(const base::Context& ctx, engineclient::client::ClientPtr client,
                                       const std::string& reader, bool toHost, bool giveToUser = false);
// Whether the file is there, as the user that owns the code sees it, asked in the reader.
[[nodiscard]] base::Result<bool> fileExistsIn(const base::Context& ctx, engineclient::client::ClientPtr client,
                                              const std::string& reader, const std::string& path);

}  // namespace norvak::worktable::manager
