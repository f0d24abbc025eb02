#include "common/pkg/proxy/hostmounts.h"

#include <cctype>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/volume/volume.h"
#include "osmason/pkg/common/vmpaths/vmlinks.h"
#include "platform/filepath.h"

namespace norvak::proxy {

namespace {

constexpr std::string_view kHostMnt = "/host_mnt/";

// Where the VM sees the host's drives, one folder per drive letter: its file-sharing mounts,
// and WSL's own mounts of the drives in the engine's view and in the distribution.
constexpr std::string_view kVMDriveRoots[] = {"/host_mnt", "/run/desktop/mnt/host", "/mnt/host"};
// Where WSL distributions mount the drives: the default root, and the system distribution's.
constexpr std::string_view kDistroDriveRoots[] = {"/mnt", "/mnt/host"};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The drive path ("C:/Users/me") that a clean Linux path shows when it lies in one of the
// views of the drives.
template <size_t N>
std::optional<std::string> DriveView(std::string_view path, const std::string_view (&roots)[N]) {
  for (std::string_view root : roots) {
    if (!path.starts_with(root) || path.size() < root.size() + 2 || path[root.size()] != '/') continue;
    std::string_view rest = path.substr(root.size() + 1);
    if (!isLetter(rest[0]) || (rest.size() > 1 && rest[1] != '/')) continue;
    return std::string(1, upper(rest[0])) + ":/" + std::string(rest.substr(rest.size() > 1 ? 2 : 1));
  }
  return std::nullopt;
}

// Whether a clean Linux path holds one of the views of the drives: a bind of it reaches every
// drive, since binds take the mounts below their source with them.
template <size_t N>
bool HoldsDrives(std::string_view path, const std::string_view (&roots)[N]) {
  for (std::string_view root : roots) {
    if (path == "/" || root == path || (root.starts_with(path) && root[path.size()] == '/')) return true;
  }
  return false;
}

// Whether a clean path is a process's view of the file systems it sees (/proc/self/root,
// /proc/1/cwd, /proc/self/fd/3) or holds such views: through one a bind reaches the whole tree
// of that process, every drive in it, whatever path follows.
bool ProcessView(std::string_view path) {
  if (path == "/proc") return true;
  if (!path.starts_with("/proc/")) return false;
  std::string_view first = path.substr(6);
  first = first.substr(0, first.find('/'));
  if (first == "self" || first == "thread-self") return true;
  return !first.empty() && first.find_first_not_of("0123456789") == std::string_view::npos;
}

base::Error ProcessViewError(const std::string& source) {
  return base::Errorf("mount denied:\nthe source path %q\nis a process's view of the VM's files: bind the folder itself",
                      source);
}

base::Error HoldsDrivesError(const std::string& source) {
  return base::Errorf("mount denied:\nthe source path %q\nholds the host's drives: bind a shared folder instead",
                      source);
}

struct WslPath {
  std::string distro;
  std::string path;
};

// "\\wsl$\Ubuntu\home\me" and its "wsl" and "wsl.localhost" forms.
std::optional<WslPath> WslDistroPath(const std::string& src) {
  if (!src.starts_with("\\\\")) return std::nullopt;
  auto parts = base::Split(std::string_view(src).substr(2), "\\");
  if (parts.size() < 2) return std::nullopt;
  std::string host = parts[0];
  for (auto& c : host) c = lower(c);
  if (host != "wsl" && host != "wsl$" && host != "wsl.localhost") return std::nullopt;
  std::vector<std::string> rest(parts.begin() + 2, parts.end());
  return WslPath{parts[1], "/" + base::Join(rest, "/")};
}

class WindowsMountRewriter : public MountRewriter {
 public:
  WindowsMountRewriter(std::function<Settings()> get_settings, std::shared_ptr<HostPathMapper> mapper,
                       std::shared_ptr<ShareVerifier> verifier, std::shared_ptr<CrossDistroMounter> cross)
      : get_settings_(std::move(get_settings)),
        mapper_(std::move(mapper)),
        verifier_(std::move(verifier)),
        cross_(std::move(cross)) {}

  base::Result<RewriteMountResult> RewriteMount(const base::Context& ctx, const Mount& m) override {
    if (m.Type != "bind") return RewriteMountResult{};
    const Settings s = get_settings_ ? get_settings_() : Settings{};
    // Without gRPC FUSE the WSL 2 engine reaches every drive through WSL itself; otherwise a
    // folder of a drive reaches the engine only once it is shared, whatever path names it.
    const bool approving = !(s.WslEngineEnabled && !s.WslEnableGrpcfuse);
    std::string source = m.Source;
    if (s.WslEngineEnabled && cross_) {
      if (auto wsl = WslDistroPath(m.Source)) {
        const std::string inside = platform::Clean(wsl->path);
        if (approving && ProcessView(inside)) return ProcessViewError(m.Source);
        auto drive = approving ? DriveView(inside, kDistroDriveRoots) : std::nullopt;
        if (approving && !drive && HoldsDrives(inside, kDistroDriveRoots)) return HoldsDrivesError(m.Source);
        if (!drive) {
          auto added = cross_->AddMount(ctx, wsl->distro, wsl->path);
          if (!added.ok()) return added.error();
          Mount out = m;
          out.Source = added->first;
          return RewriteMountResult{out, added->second, false};
        }
        source = *drive;
      }
    }
    auto vm = mapper_->HostToVM(source);
    if (!vm.ok()) return vm.error();
    source = *vm;
    if (approving && HoldsDrives(source, kVMDriveRoots)) return HoldsDrivesError(m.Source);
    if (approving && ProcessView(source)) return ProcessViewError(m.Source);
    if (source.starts_with(kHostMnt)) {
      if (verifier_) {
        auto host = mapper_->VMToHost(source);
        if (!host.ok()) return host.error();
        if (auto err = verifier_->VerifyIsShared(ctx, *host)) return err;
      }
      if (auto err = mapper_->MakeFolder(source)) return err;
      if (s.WslEngineEnabled && !s.WslEnableGrpcfuse) source = "/run/desktop/mnt/host/" + source.substr(kHostMnt.size());
    }
    Mount out = m;
    out.Source = source;
    return RewriteMountResult{out, std::string(kSourceKindHostFile), false};
  }

 private:
  std::function<Settings()> get_settings_;
  std::shared_ptr<HostPathMapper> mapper_;
  std::shared_ptr<ShareVerifier> verifier_;
  std::shared_ptr<CrossDistroMounter> cross_;
};

class ShareUserAsker : public ShareVerifier {
 public:
  ShareUserAsker(std::shared_ptr<pathcontroller::DesktopPathController> paths, std::shared_ptr<SharingBackend> backend,
                 base::Duration answer_within)
      : paths_(std::move(paths)), backend_(std::move(backend)), answer_within_(answer_within) {}

  base::Error VerifyIsShared(const base::Context& ctx, const std::string& dir) override {
    auto server = paths_->GetServerPath("", dir);
    if (!server.ok()) return server.error();
    auto approved = paths_->ApprovedPath(*server);
    if (approved.ok()) return {};
    if (!base::Is(approved.error(), base::ErrPermission)) return approved.error();
    auto must = backend_->MustPromptApproval(ctx);
    if (!must.ok()) return must.error();
    if (*must) {
      // The request waits for the answer, but not for ever: nobody may be there to give it.
      auto [asking, cancel] = base::WithTimeout(ctx, answer_within_);
      base::ScopedCancel done(cancel);
      auto answer = backend_->AskUser(asking, "Norvak Desktop - Filesharing",
                                      base::Sprintf("Norvak wants to access to %s. Do you want to share it?", *server));
      if (!answer.ok() && !ctx.IsDone() && asking.IsDone()) {
        return base::Errorf("no answer within %s to the question whether to share %s: the folder is not shared",
                            answer_within_, *server);
      }
      if (!answer.ok()) return base::Errorf("failed to display filesharing message box: %w", answer.error());
      if (*answer != "Yes") return base::Error::New("user declined directory sharing " + *server);
    }
    return backend_->ShareDirectory(ctx, dir);
  }

 private:
  std::shared_ptr<pathcontroller::DesktopPathController> paths_;
  std::shared_ptr<SharingBackend> backend_;
  base::Duration answer_within_;
};

// In the VM: the links the host could not see. A link that a container has made in a place of
// the VM it was given (its /tmp, a volume's folder) or in a shared folder changes where a bind
// through it leads; the host judged the path by the VM's own links only.
class vmLinkGuard : public MountRewriter {
 public:
  base::Result<RewriteMountResult> RewriteMount(const base::Context&, const Mount& m) override {
    if (m.Type != "bind" || !m.Source.starts_with('/')) return RewriteMountResult{};
    const std::string judged = osmason::common::vmpaths::ResolveVMPath(m.Source);
    const std::string live = osmason::common::vmpaths::ResolveLiveVMPath(m.Source);
    if (live == judged) return RewriteMountResult{};
    if (DriveView(live, kVMDriveRoots) || HoldsDrives(live, kVMDriveRoots) || ProcessView(live))
      return base::Errorf("mount denied:\nthe source path %q\nleads through a link made in the VM to %q: bind the folder itself",
                          m.Source, live);
    return RewriteMountResult{};
  }
};

class hostPaths : public HostPathMapper {
 public:
  explicit hostPaths(HostPathsEnvironment env) : env_(std::move(env)) {}

  base::Result<std::string> HostToVM(const std::string& in) override {
    std::string p = in;
    // A path of the VM is what the VM's kernel makes of it, links and all: the engine opens
    // that, so it is the path judged and the path sent. The VM's other views of the drives
    // stand for the drive paths they show.
    if (p.find('\\') == std::string::npos && p.starts_with('/')) {
      p = osmason::common::vmpaths::ResolveVMPath(p);
      if (auto view = DriveView(p, kVMDriveRoots)) p = *view;
    }
    return volume::WinHostToVMWith(p, env_.home, [this](const std::string& d) -> base::Result<std::string> {
      // Named as Windows names it, and as the host stores what exists of it; nothing is made
      // here: a folder is made only once it may be shared.
      std::string host = platform::WindowsClean(pathcontroller::TrimWindowsNames(d));
      if (env_.canonicalize) host = pathcontroller::CanonicalThroughExisting(env_.canonicalize, host);
      return host;
    });
  }

  base::Error MakeFolder(const std::string& vm) override {
    if (!env_.makeFolder) return {};
    auto host = VMToHost(vm);
    if (!host.ok()) return host.error();
    return env_.makeFolder(*host);
  }

  base::Result<std::string> VMToHost(const std::string& vm) override { return VMToHostPath(vm); }

 private:
  HostPathsEnvironment env_;
};

}  // namespace

base::Result<std::string> VMToHostPath(const std::string& vm) { return volume::WinVMToHost(vm); }

std::shared_ptr<MountRewriter> NewWindowsMountRewriter(std::function<Settings()> get_settings,
                                                       std::shared_ptr<HostPathMapper> mapper,
                                                       std::shared_ptr<ShareVerifier> verifier,
                                                       std::shared_ptr<CrossDistroMounter> cross_distro) {
  return std::make_shared<WindowsMountRewriter>(std::move(get_settings), std::move(mapper), std::move(verifier),
                                                std::move(cross_distro));
}

std::shared_ptr<ShareVerifier> NewShareUserAsker(std::shared_ptr<pathcontroller::DesktopPathController> paths,
                                                 std::shared_ptr<SharingBackend> backend,
                                                 base::Duration answer_within) {
  return std::make_shared<ShareUserAsker>(std::move(paths), std::move(backend), answer_within);
}


std::shared_ptr<MountRewriter> NewVMLinkGuard() { return std::make_shared<vmLinkGuard>(); }

std::shared_ptr<HostPathMapper> NewHostPaths(HostPathsEnvironment env) {
  return std::make_shared<hostPaths>(std::move(env));
}

}  // namespace norvak::proxy
