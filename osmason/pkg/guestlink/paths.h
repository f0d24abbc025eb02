// Where guestlink's sockets, files and shares lie, from the system distribution's shared
// folder R as this distribution sees it and the distribution's name D.
#pragma once

#include <filesystem>
#include <string>

namespace norvak::osmason::guestlink {

// Builds path strings without touching the file system. Paths holds two views of one shared
// folder: some methods start from root, as this distribution sees it, others from kVMSharedFolder,
// as the VM sees it. ShareRoot and ShareRootFromVM name the same folder only while root lies
// directly in the shared WSL folder.
inline constexpr const char* kDefaultRoot = "/mnt/wsl/norvak-desktop";
inline constexpr const char* kEngineSocket = "/var/run/norvak.sock";
inline constexpr const char* kCLISocket = "/var/run/norvak-cli.sock";
inline constexpr const char* kPidFile = "/run/norvak-desktop-proxy.pid";
// The shared WSL folder as the VM sees it.
inline constexpr const char* kVMSharedFolder = "/run/desktop/mnt/host/wsl";
inline constexpr const char* kGuestServicesDir = "/run/guest-services";

struct Paths {
  std::string root;
  std::string distro;

  // rel must not start with "/": std::filesystem lets an absolute right-hand path replace root.
  std::string join(const std::string& rel) const { return (std::filesystem::path(root) / rel).string(); }
  // Normalising keeps a trailing slash, which would use up one level, so it is dropped first. With
  // root "/mnt/wsl/norvak-desktop" or "/mnt/wsl/norvak-desktop/", parent(1) is "/mnt/wsl" and
  // parent(2) is "/mnt".
  std::string parent(int levels) const {
    std::filesystem::path p = std::filesystem::path(root).lexically_normal();
    if (p.has_filename() == false) p = p.parent_path();
    for (int i = 0; i < levels; i++) p = p.parent_path();
    return p.string();
  }

  std::string CliTools() const { return join("cli-tools"); }
  std::string VMProxySocket() const { return join("shared-sockets/guest-services/norvak.proxy.sock"); }
  std::string BackendSocket() const { return join("shared-sockets/host-services/backend.sock"); }
  std::string VMEngineSocket() const { return join("shared-sockets/guest-services/norvak.sock"); }
  std::string HostServiceSocket(const std::string& name) const { return join("shared-sockets/host-services/" + name); }
  std::string CrossDistroDir() const { return join("shared-sockets/guest-services/distro-services"); }
  std::string ShareRoot() const {
    return (std::filesystem::path(parent(1)) / "norvak-desktop-bind-mounts" / distro).string();
  }
  std::string ShareRootFromVM() const {
    return (std::filesystem::path(kVMSharedFolder) / "norvak-desktop-bind-mounts" / distro).string();
  }
  std::string AutomountRoot() const { return parent(2); }
  std::string DistroRootFromVM() const { return (std::filesystem::path(kVMSharedFolder) / distro).string(); }
};

}  // namespace norvak::osmason::guestlink
