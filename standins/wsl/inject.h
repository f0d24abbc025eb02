// Mounts added to a running distribution's VM from outside: its mount namespace is entered by
// a forked child of the keeper, which carries the mount there as a detached tree. The VM's
// own set-up makes every mount private before it starts, so nothing here can reach the host's
// mount table, nor the host's mounts reach the VM.
#pragma once

#include <sys/types.h>

#include <string>

namespace norvak::wsl {

// Binds the host folder `source` (with what is mounted below it) at the absolute path
// `target` of the VM whose first process is `pid1`, making the missing folders on the way
// (none of them may be a link). With `shared`, the bind becomes a peer group of its own, so
// that later mounts below it appear in every copy made from it. The error text, or empty.
std::string InjectBind(pid_t pid1, const std::string& source, const std::string& target, bool shared);

// Copies the mount at `donor_path` in the VM of `donor` to `target` in the VM of `pid1`: the
// copy is a peer of the donor's, so mounts below either appear below both. The error text,
// or empty.
std::string InjectPeer(pid_t donor, const std::string& donor_path, pid_t pid1, const std::string& target);

// Writes `content` to the absolute path `path` inside the VM of `pid1` (mode 0755), unless a
// file there holds something else than a line starting with `marker` (the distribution's own).
std::string InjectProgram(pid_t pid1, const std::string& path, const std::string& content, const std::string& marker);

}  // namespace norvak::wsl
