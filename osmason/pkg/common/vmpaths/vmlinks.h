// The symbolic links of the VM's own tree that lead to other folders, and paths resolved through them as
// the VM's kernel resolves them. Whoever judges a path that the VM will open (a bind source the
// engine mounts) judges it after these links: "/var/run/desktop/mnt/host/c" is the drive C that
// "/run/desktop/mnt/host/c" is.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace norvak::osmason::common::vmpaths {

struct VMLink {
  std::string_view path;    // where the link lies, with no link on the way to it
  std::string_view target;  // what it holds, relative to its folder unless absolute
};

// Made by init at every start, from these tables.
inline constexpr VMLink kRunLinks[] = {
    {"/var/run", "/run"},
    {"/run/norvak.sock", "/run/guest-services/norvak.sock"},
};
// Made by init outside WSL 2, where /dev is its own.
inline constexpr VMLink kDevLinks[] = {
    {"/dev/fd", "/proc/self/fd"},       {"/dev/stdin", "/proc/self/fd/0"}, {"/dev/stdout", "/proc/self/fd/1"},
    {"/dev/stderr", "/proc/self/fd/2"}, {"/dev/kcore", "/proc/kcore"},
};
// The base image's own, laid out by scripts/vm-images: its /usr is merged, as the build
// machine's is, and the folders of the old layout lead into it; init is one of our programs.
inline constexpr VMLink kImageLinks[] = {
    {"/bin", "usr/bin"},     {"/sbin", "usr/sbin"},   {"/lib", "usr/lib"},
    {"/lib32", "usr/lib32"}, {"/lib64", "usr/lib64"}, {"/init", "opt/norvak/bin/init"},
};

// Every table above, in one list.
std::span<const VMLink> VMLinks();

// An absolute path as the VM resolves it: element by element, each link of VMLinks() replaced
// by its target as soon as it is met, so that a ".." after a link climbs from where the link
// points ("/var/run/../host_mnt" is "/host_mnt"). Doubled slashes and "." go. The result is
// absolute and clean; a relative path is taken from the root.
std::string ResolveVMPath(std::string_view path);

// The same walk with the links the running VM's tree holds now, read where it runs (the VM):
// links made at run time too, such as a container's in a folder of the VM it was given. An
// element that does not exist is taken as written.
std::string ResolveLiveVMPath(std::string_view path);

}  // namespace norvak::osmason::common::vmpaths
