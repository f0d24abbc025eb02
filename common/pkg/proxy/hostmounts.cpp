#include "common/pkg/proxy/hostmounts.h"

#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::proxy {

namespace {

constexpr std::string_view kHostMnt = "/host_mnt/";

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
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    if (s.WslEngineEnabled && cross_) {
      if (auto wsl = WslDistroPath(m.Source)) {
        auto added = cross_->AddMount(ctx, wsl->distro, wsl->path);
        if (!added.ok()) return added.error();
        Mount out = m;
        out.Source = added->first;
        return RewriteMountResult{out, added->second, false};
      }
    }
    auto vm = mapper_->HostToVM(m.Source);
    if (!vm.ok()) return vm.error();
    std::string source = *vm;
    if (verifier_ && source.starts_with(kHostMnt)) {
      auto host = mapper_->VMToHost(source);
      if (!host.ok()) return host.error();
      if (auto err = verifier_->VerifyIsShared(ctx, *host)) return err;
    }
    if (s.WslEngineEnabled && !s.WslEnableGrpcfuse && source.starts_with(kHostMnt))
      source = "/run/desktop/mnt/host/" + source.substr(kHostMnt.size());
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
  ShareUserAsker(std::shared_ptr<pathcontroller::DesktopPathController> paths, std::shared_ptr<SharingBackend> backend)
      : paths_(std::move(paths)), backend_(std::move(backend)) {}

  base::Error VerifyIsShared(const base::Context& ctx, const std::string& dir) override {
    auto server = paths_->GetServerPath("", dir);
    if (!server.ok()) return server.error();
    auto approved = paths_->ApprovedPath(*server);
    if (approved.ok()) return {};
    if (!base::Is(approved.error(), base::ErrPermission)) return approved.error();
    auto must = backend_->MustPromptApproval(ctx);
    if (!must.ok()) return must.error();
    if (*must) {
      auto answer = backend_->AskUser(ctx, "Norvak Desktop - Filesharing",
                                      base::Sprintf("Norvak wants to access to %s. Do you want to share it?", *server));
      if (!answer.ok()) return base::Errorf("failed to display filesharing message box: %w", answer.error());
      if (*answer != "Yes") return base::Error::New("user declined directory sharing " + *server);
    }
    return backend_->ShareDirectory(ctx, dir);
  }

 private:
  std::shared_ptr<pathcontroller::DesktopPathController> paths_;
  std::shared_ptr<SharingBackend> backend_;
};

}  // namespace

std::shared_ptr<MountRewriter> NewWindowsMountRewriter(std::function<Settings()> get_settings,
                                                       std::shared_ptr<HostPathMapper> mapper,
                                                       std::shared_ptr<ShareVerifier> verifier,
                                                       std::shared_ptr<CrossDistroMounter> cross_distro) {
  return std::make_shared<WindowsMountRewriter>(std::move(get_settings), std::move(mapper), std::move(verifier),
                                                std::move(cross_distro));
}

std::shared_ptr<ShareVerifier> NewShareUserAsker(std::shared_ptr<pathcontroller::DesktopPathController> paths,
                                                 std::shared_ptr<SharingBackend> backend) {
  return std::make_shared<ShareUserAsker>(std::move(paths), std::move(backend));
}

}  // namespace norvak::proxy
