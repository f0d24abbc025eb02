// Opening a path beneath a folder, with every step resolved by the kernel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace norvak::platform {

// openat2 of rel below dirfd with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS: any step ("..",
// a symbolic link, a mount) that would leave the folder fails with EXDEV. O_CLOEXEC is added.
// The kernel fails a ".." step with EAGAIN when a rename or mount anywhere on the machine
// raced it; such a failure is tried again a bounded number of times before it is returned.
// resolve: more RESOLVE_* flags (RESOLVE_NO_SYMLINKS where no step may be a link at all).
// The descriptor, or -1 with errno set.
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0, uint64_t resolve = 0);
// As OpenBeneath, but with RESOLVE_IN_ROOT: dirfd is the root, so ".." at it and absolute
// link targets stay beneath it instead of failing.
int OpenInRoot(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// Removes the entry name of the folder dirfd and, when it is a folder, everything below it.
// No step follows a link: each folder is opened with O_NOFOLLOW from its parent, so a folder
// swapped for a link meanwhile is removed as the link, never what it points to. A missing
// entry is no error. shown names the entry in errors.
base::Error RemoveAllAt(int dirfd, const std::string& name, const std::string& shown);

}  // namespace norvak::platform
