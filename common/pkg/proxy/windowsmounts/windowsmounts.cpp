#include "common/pkg/proxy/windowsmounts/windowsmounts.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/proxy/hostmounts.h"
#include "common/pkg/proxy/proxy_log.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"
#include "platform/env.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::proxy::windowsmounts {

namespace {

// The WSL cross-distribution service: mounts a distribution's folder where the engine sees it.
// A mount is quick when the service runs; a request does not wait longer for one that does not.
class crossDistroClient : public CrossDistroMounter {
 public:
  explicit crossDistroClient(std::unique_ptr<ipc::Client> c) : c_(std::move(c)) {}
  base::Result<std::pair<std::string, std::string>> AddMount(const base::Context& ctx, const std::string& distro,
                                                            const std::string& path) override {
    auto [bounded, cancel] = base::WithTimeout(ctx, kCrossDistroWithin);
    base::ScopedCancel done(cancel);
    windows::crossdistro::AddMountResponse out;
    if (auto err = c_->POSTWithContext(bounded, "/add-mount", windows::crossdistro::AddMountRequest{distro, path}, &out)) {
      if (!ctx.IsDone() && bounded.IsDone()) {
        return base::Errorf("mounting %s of the WSL distribution %s: the cross-distribution service did not answer "
                            "within %s",
                            path, distro, kCrossDistroWithin);
      }
      return base::Errorf("mounting %s of the WSL distribution %s: %w", path, distro, err);
    }
    return std::pair{out.RewrittenSource, out.SourceKind};
  }

 private:
  std::unique_ptr<ipc::Client> c_;
};

class backendSharing : public SharingBackend {
 public:
  explicit backendSharing(std::unique_ptr<backend::Client> c) : c_(std::move(c)) {}
  base::Result<bool> MustPromptApproval(const base::Context& ctx) override { return c_->MustPromptApproval(ctx); }
  base::Result<std::string> AskUser(const base::Context& ctx, const std::string& title,
                                    const std::string& description) override {
    backend::notify::MessageBox box;
    box.Buttons = {{.Label = "Yes"}, {.Label = "No"}};
    box.Description = description;
    box.Title = title;
    auto answer = c_->DisplayMessageBox(ctx, box);
    if (!answer.ok()) return answer.error();
    return answer->ButtonClicked;
  }
  base::Error ShareDirectory(const base::Context& ctx, const std::string& dir) override {
    return c_->ShareDirectory(ctx, {.Directory = dir});
  }

 private:
  std::unique_ptr<backend::Client> c_;
};

// A drive path as the host stores it (every element's letter case as stored, links resolved):
// a client names a folder in whatever letter case it likes.
base::Result<std::string> canonicalDrivePath(std::string_view host) {
  auto h = platform::winfs::CreateFile(host, 0, platform::winfs::OPEN_EXISTING,
                                       platform::winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return h.error();
  return platform::winfs::GetFinalPathNameByHandle(**h);
}

}  // namespace

base::Error MakeDriveFolder(const std::string& host) {
  namespace winfs = platform::winfs;
  auto refuse = [&](const base::Error& cause) { return base::Errorf("making the folder %s: %w", host, cause); };
  auto codeOf = [](const base::Error& err) {
    uint32_t code = 0;
    for (base::Error e = err; e && !code; e = e.Unwrap()) code = winfs::WinErrorCodeOf(e);
    return code;
  };
  std::string dir = host.substr(0, 2);
  const std::vector<std::string> parts = base::Split(host.size() > 3 ? std::string_view(host).substr(3) : "", "\\");
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string& part = parts[i];
    if (part.empty()) continue;
    dir += "\\" + part;
    auto attributes = winfs::GetFileAttributes(dir);
    if (!attributes.ok()) {
      const uint32_t code = codeOf(attributes.error());
      if (code != winfs::ERROR_FILE_NOT_FOUND && code != winfs::ERROR_PATH_NOT_FOUND) return refuse(attributes.error());
      base::Error made = winfs::CreateDirectory(dir);
      if (made && codeOf(made) != winfs::ERROR_ALREADY_EXISTS) return refuse(made);
      attributes = winfs::GetFileAttributes(dir);
      if (!attributes.ok()) return refuse(attributes.error());
    }
    // The approved path has its links resolved: one found in it now was put there since, and
    // a folder made through it would land wherever it leads.
    if (*attributes & winfs::FILE_ATTRIBUTE_REPARSE_POINT) return refuse(base::Errorf("%s is a link", dir));
    // A file that is there already is bound as it is (an archive a volume import reads).
    const bool last = i + 1 == parts.size();
    if (!(*attributes & winfs::FILE_ATTRIBUTE_DIRECTORY) && !last)
      return refuse(base::Errorf("%s is not a folder", dir));
  }
  // An element replaced by a link between two of the steps above is found here.
  auto h = winfs::CreateFile(host, 0, winfs::OPEN_EXISTING, winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return refuse(h.error());
  auto final = winfs::GetFinalPathNameByHandle(**h);
  if (!final.ok()) return refuse(final.error());
  std::string_view leads = *final;
  if (leads.starts_with(R"(\\?\)")) leads.remove_prefix(4);
  if (!base::EqualFold(leads, platform::WindowsClean(host))) return refuse(base::Errorf("it leads to %s", leads));
  return {};
}

std::shared_ptr<MountRewriter> NewMountRewriter(std::function<Settings()> get_settings) {
  // Only the sharing settings count for the folders a container may mount.
  auto controller = std::make_shared<pathcontroller::DesktopPathController>(
      std::vector<std::string>{},
      [get_settings]() -> base::Result<pathcontroller::Settings> {
        const Settings s = get_settings();
        return pathcontroller::Settings{.FilesharingDirectories = s.FilesharingDirectories,
                                        .WslEnableGrpcfuse = s.WslEnableGrpcfuse,
                                        .WslEngineEnabled = s.WslEngineEnabled};
      },
      nullptr);
  auto sharing = std::make_shared<backendSharing>(backend::NewClient("ProxyPKG"));
  auto cross = std::make_shared<crossDistroClient>(ipc::NewClient(
      "WindowsMountRewriter", paths::GuestServiceHostSockets().WindowsWSLCrossDistroService(), "CrossDistroService"));
  auto mapper = NewHostPaths(
      {.home = platform::Getenv("HOME"), .canonicalize = canonicalDrivePath, .makeFolder = MakeDriveFolder});
  return NewWindowsMountRewriter(std::move(get_settings), std::move(mapper), NewShareUserAsker(controller, sharing),
                                 std::move(cross));
}

}  // namespace norvak::proxy::windowsmounts
