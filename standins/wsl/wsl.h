// wsl: the stand-in of the WSL command over a folder of distributions (NORVAK_WSL_DIR, else
// "wsl" under the known-folders root).
//
// A distribution is a folder tree imported from a tar archive; it runs in a local VM of its
// own whose read-only lower layer is that tree (its changes persist in the VM's upper
// layer beside it). A running distribution's VM is held by a keeper process, started on
// the first command that enters the distribution and stopped by --terminate or
// --unregister. The host's drives (the drives folder of platform/winfs, where the start makes
// drive C:) are mounted in each distribution at the automount root of its /etc/wsl.conf, as
// WSL does, those made later included (added to the running distribution's mounts by its
// keeper); "mount -t drvfs C: DIR" inside binds a drive's folder ("/sbin/mount.drvfs", put
// there as WSL puts its own). "<automount root>/wsl" is one folder for all distributions, with
// shared propagation: what one mounts below it, the others see. WSL's own messages are written in UTF-16LE, as WSL versions that ignore
// WSL_UTF8 write them; output of commands inside a distribution passes through unchanged.
//
// Each registered distribution also has its sub-key under the current user's Lxss key in the
// registry stand-in (DistributionName, BasePath, Version, State; the Lxss key's
// DefaultDistribution names the default's sub-key) -- unless the folder of distributions was
// moved by NORVAK_WSL_DIR while the registry was not (a test's stand-in leaves the user's
// registry alone). Disks attached by --mount are listed in "attached"; the installed WSL's
// version is "wsl-version" ("none": a WSL that knows no --version and no --web-download;
// "silent": one that prints nothing for it; default 2.1.5.0), which --update raises to the latest; "kernel-version" replaces the
// kernel's release in --version and --status, "update-fails" holding 1 fails --update, and
// while "unresponsive" exists every command fails as a WSL service that does not answer.
//
//   wsl -l [-v] [-q] [--all] | --import NAME DIR TARBALL [--version N] | --terminate NAME |
//       --unregister NAME | --version | --status | --mount DISK --vhd --bare |
//       --unmount [DISK] | --update [--web-download] |
//       [-d NAME] [-u USER] (-e CMD ARGS... | [--] COMMAND LINE...)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvak::wsl {

// Runs one command line (without the program name); the exit status.
int Main(const std::vector<std::string>& args);

// Where a distribution's /etc/wsl.conf has WSL mount the host's drives (with a trailing
// slash); nothing when it switches the mounts off. Without the file: "/mnt/".
std::optional<std::string> AutomountRoot(std::string_view conf);
// The user a command runs as without -u: "[user] default" of /etc/wsl.conf; empty (root) when
// it names none.
std::string DefaultUser(std::string_view conf);

// The distribution's "/sbin/mount.drvfs" for drives mounted under root (with its trailing
// slash): "mount.drvfs C: DIR" binds the drive's folder onto DIR.
std::string DrvfsHelper(const std::string& root);

// Text as WSL writes its own messages: UTF-16LE.
std::string ToUTF16LE(std::string_view utf8);

}  // namespace norvak::wsl
