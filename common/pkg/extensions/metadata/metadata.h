// The metadata file an extension image carries and an installed extension keeps, the names of
// its backend socket in the VM and on the host, and the check of an image's API-version label.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::extensions::metadata {

// The extension API version this system supports.
inline constexpr std::string_view ExtensionAPIVersion = "0.3.4";

// The label keys of the system's own on extension images and containers.
inline constexpr std::string_view DesktopExtensionLabel = "com.norvak.desktop.extension";
inline const std::string APIVersionLabel = std::string(DesktopExtensionLabel) + ".api.version";
inline const std::string NameLabel = std::string(DesktopExtensionLabel) + ".name";

// Where the VM services of extensions find their sockets.
inline constexpr std::string_view GuestServicesDir = "/run/guest-services";

struct BackendConnection {
  std::string Socket;
  std::string HostSocket;
  std::string NamedPipe;

  // The host pipe of the socket for an extension folder name. A "host-socket" is honoured only
  // when it is one of that extension's own pipes: an image may not take another pipe.
  std::string GetHostPath(std::string_view name) const;
  // The socket's path in the VM, below the extension folder's guest-services folder.
  std::string GetVmPath(std::string_view name) const;
};

struct UpdateInfo {
  bool HasUpdateAvailable = false;
  std::string NewTag;
};

struct DashboardTab {
  std::string Title;
  std::string Src;
  std::string Root;
  bool DebugMode = false;
  metadata::UpdateInfo UpdateInfo;
};

struct UI {
  metadata::DashboardTab DashboardTab;
};

struct InstallCmd {
  std::string Command;
  bool RequiresAdmin = false;
};

struct Binary {
  std::string Path;
  InstallCmd Install;
};

struct MultiHostBinary {
  std::vector<Binary> Darwin;
  std::vector<Binary> Windows;
  std::vector<Binary> Linux;
};

struct Host {
  std::vector<MultiHostBinary> Binaries;
  std::vector<std::string> CliPlugins;
};

struct VmExtension {
  std::string Composefile;
  std::string Image;
  BackendConnection Exposes;
  std::string Status;
};

struct HistoryContext {
  base::Time InstallTime;
  std::string InstallFrom;
};

struct ExtensionMetadata {
  std::string Name;
  std::string Provider;
  std::string Image;
  std::string Icon;
  VmExtension Vm;
  UI Ui;
  metadata::Host Host;
  HistoryContext History;

  bool HasVMService() const { return !Vm.Composefile.empty() || !Vm.Image.empty(); }
};

BOOST_DESCRIBE_STRUCT(BackendConnection, (), (Socket, HostSocket, NamedPipe))
NORVAK_TAGS(BackendConnection, {"Socket", R"(json:"socket,omitempty")"},
            {"HostSocket", R"(json:"host-socket,omitempty")"}, {"NamedPipe", R"(json:"named-pipe,omitempty")"})
BOOST_DESCRIBE_STRUCT(UpdateInfo, (), (HasUpdateAvailable, NewTag))
NORVAK_TAGS(UpdateInfo, {"HasUpdateAvailable", R"(json:"hasUpdateAvailable")"},
            {"NewTag", R"(json:"newTag,omitempty")"})
BOOST_DESCRIBE_STRUCT(DashboardTab, (), (Title, Src, Root, DebugMode, UpdateInfo))
NORVAK_TAGS(DashboardTab, {"Title", R"(json:"title")"}, {"Src", R"(json:"src")"}, {"Root", R"(json:"root")"},
            {"DebugMode", R"(json:"debugMode")"}, {"UpdateInfo", R"(json:"updateInfo")"})
BOOST_DESCRIBE_STRUCT(UI, (), (DashboardTab))
NORVAK_TAGS(UI, {"DashboardTab", R"(json:"dashboard-tab")"})
BOOST_DESCRIBE_STRUCT(InstallCmd, (), (Command, RequiresAdmin))
NORVAK_TAGS(InstallCmd, {"Command", R"(json:"command")"}, {"RequiresAdmin", R"(json:"requiresAdmin,omitempty")"})
BOOST_DESCRIBE_STRUCT(Binary, (), (Path, Install))
NORVAK_TAGS(Binary, {"Path", R"(json:"path")"}, {"Install", R"(json:"install")"})
BOOST_DESCRIBE_STRUCT(MultiHostBinary, (), (Darwin, Windows, Linux))
NORVAK_TAGS(MultiHostBinary, {"Darwin", R"(json:"darwin")"}, {"Windows", R"(json:"windows")"},
            {"Linux", R"(json:"linux")"})
BOOST_DESCRIBE_STRUCT(Host, (), (Binaries, CliPlugins))
NORVAK_TAGS(Host, {"Binaries", R"(json:"binaries")"}, {"CliPlugins", R"(json:"cli-plugins")"})
BOOST_DESCRIBE_STRUCT(VmExtension, (), (Composefile, Image, Exposes, Status))
NORVAK_TAGS(VmExtension, {"Composefile", R"(json:"composefile")"}, {"Image", R"(json:"image")"},
            {"Exposes", R"(json:"exposes")"}, {"Status", R"(json:"status")"})
BOOST_DESCRIBE_STRUCT(HistoryContext, (), (InstallTime, InstallFrom))
NORVAK_TAGS(HistoryContext, {"InstallTime", R"(json:"installTime")"}, {"InstallFrom", R"(json:"installFrom")"})
BOOST_DESCRIBE_STRUCT(ExtensionMetadata, (), (Name, Provider, Image, Icon, Vm, Ui, Host, History))
NORVAK_TAGS(ExtensionMetadata, {"Name", R"(json:"name")"}, {"Provider", R"(json:"provider")"},
            {"Image", R"(json:"image")"}, {"Icon", R"(json:"icon")"}, {"Vm", R"(json:"vm")"}, {"Ui", R"(json:"ui")"},
            {"Host", R"(json:"host")"}, {"History", R"(json:"history")"})

// Reads a metadata file; a decoding failure carries the file's whole content.
base::Result<ExtensionMetadata> LoadMetadata(const std::string& path);
// The metadata's JSON as written at install: indented, a newline at the end.
base::Result<std::string> MarshalMetadata(const ExtensionMetadata& md);

// A backend socket is one plain file name, so its VM path stays in the extension's own
// guest-services folder (an image must not name the engine's socket or another extension's).
base::Error CheckSocketName(std::string_view socket);

// Whether version satisfies constraint; an error only when either does not parse.
base::Result<bool> VersionSupported(std::string_view constraint, std::string_view version);

}  // namespace norvak::extensions::metadata

NORVAK_JSON_EXTERN(norvak::extensions::metadata::ExtensionMetadata);
