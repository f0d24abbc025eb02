// Approval of the host folders that the virtual machine may reach through file sharing.
//
// Client paths are turned into canonical Windows paths, judged against the folders the user
// shared, and mapped to the virtual machine's path. Nothing is cached: every call reads the
// current settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::pathcontroller {

// How the file-sharing protocol writes an empty path.
inline constexpr std::string_view kEmptyPathMarker = "__@@EMPTYPATH@@__";
// The virtual machine's root of host paths.
inline constexpr std::string_view kHostMountRoot = "/host_mnt/";

// The file-sharing settings; on Windows only FilesharingDirectories, WslEnableGrpcfuse and
// WslEngineEnabled matter.
struct Settings {
  std::vector<std::string> FilesharingDirectories;
  bool UseGrpcfuse = false;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  bool UseVirtualizationFrameworkVirtioFS = false;
  bool WslEnableGrpcfuse = false;
  bool WslEngineEnabled = false;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (FilesharingDirectories, UseGrpcfuse, UseLibkrun, UseVirtualizationFramework,
                       UseVirtualizationFrameworkVirtioFS, WslEnableGrpcfuse, WslEngineEnabled))

using SettingsFunc = std::function<base::Result<Settings>()>;
// The host file server's canonicalisation: the final path name of an existing path (as a
// rule with the \\?\ prefix), or an error.
using CanonicalizeFunc = std::function<base::Result<std::string>(std::string_view)>;

class DesktopPathController {
 public:
  // A null canonicalize judges every path by its refined form.
  DesktopPathController(std::vector<std::string> protected_directories, SettingsFunc get_settings,
                        CanonicalizeFunc canonicalize);

  // Empty when path may be shared; base::ErrNotExist inside a protected folder,
  // base::ErrPermission outside the shared folders, or the failure of a step.
  base::Error Approve(std::string_view path) const;
  // Whether Approve would answer base::ErrNotExist: the path lies in a protected folder.
  // Asks neither the settings nor the shared folders, which only decide ErrPermission.
  bool IsProtected(std::string_view path) const;
  // Approve and IsProtected for a final path: what an open handle reached, every element as
  // stored. It is judged as it stands: canonicalising it again would follow its links once
  // more and judge wherever they lead by then.
  base::Error ApproveFinal(std::string_view path) const;
  bool IsProtectedFinal(std::string_view path) const;
  // Whether any folder is protected; without one, Approve never answers base::ErrNotExist.
  bool ProtectsAny() const { return !protectedDirectories_.empty(); }
  // The canonical absolute Windows path of base joined with path.
  base::Result<std::string> GetServerPath(std::string_view base, std::string_view path) const;
  // The virtual machine's path of an (already canonical) host path.
  base::Result<std::string> ApprovedPath(std::string_view host_path) const;

 private:
  base::Result<std::vector<std::string>> SharedDirectories(const Settings& settings) const;
  // GetServerPath, telling whether the path was canonicalised.
  base::Result<std::string> ServerPath(std::string_view base, std::string_view path, bool* canonical) const;
  // The form Approve judges: the canonical server path, through its deepest existing folder.
  base::Result<std::string> JudgedForm(std::string_view path) const;
  // The canonical form of a server path, through its deepest existing folder.
  std::string CanonicalForm(const std::string& server) const;
  // Approve's answer for its judged form.
  base::Error Judge(const std::string& server) const;

  std::vector<std::string> protectedDirectories_;
  SettingsFunc getSettings_;
  CanonicalizeFunc canonicalize_;
};

// Turns a client path (already joined and cleaned by Windows rules) into drive form: "~" is
// the home folder, "c:..." and "c\..." name drive C, and an alternate-stream suffix is cut.
std::string RefinePath(std::string_view path);

// The path with each name as Windows keeps it: trailing dots and blanks are not part of a name
// ("C:\Users\me. " is C:\Users\me), and a name of nothing else stands for no name. "." and
// ".." are left for cleaning. Paths with the \\?\ prefix are taken literally, as Windows does.
std::string TrimWindowsNames(std::string_view path);

// The canonical form of a path that may not exist yet: its deepest existing folder as
// canonicalize gives it, then the rest as written; the path itself when nothing of it exists.
std::string CanonicalThroughExisting(const CanonicalizeFunc& canonicalize, const std::string& path);

// True when path equals or lies below one of the folders, compared element by element
// (Windows paths, letter case ignored).
bool IsInDirectories(std::string_view path, const std::vector<std::string>& folders);

}  // namespace norvak::pathcontroller
