#include "common/pkg/proxy/hostmounts.h"

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/filepath.h"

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

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

class hostPaths : public HostPathMapper {
 public:
  explicit hostPaths(HostPathsEnvironment env) : env_(std::move(env)) {}

  base::Result<std::string> HostToVM(const std::string& in) override {
    std::string p = in;
    if (p.starts_with("~")) p = env_.home + p.substr(1);
    if (p.find('\\') != std::string::npos && (p.size() < 2 || p[1] != ':')) {
      return base::Error::New(p + " is not a valid Windows path");
    }
    p = base::ReplaceAll(p, "\\", "/");
    char drive = 0;
    std::string rest;
    if (p.size() == 1 && isLetter(p[0])) {
      drive = p[0];
    } else if (p.size() == 2 && p[0] == '/' && isLetter(p[1])) {
      drive = p[1];
    } else if (p.size() > 2 && p[0] == '/' && isLetter(p[1]) && (p[2] == '/' || p[2] == ':')) {
      drive = p[1];
      rest = p.substr(3);
    } else if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') {
      drive = p[0];
      rest = p.substr(2);
    }
    if (drive) {
      std::string host = platform::WindowsClean(std::string(1, upper(drive)) + ":\\" + rest);
      if (env_.canonicalize) {
        auto canonical = env_.canonicalize(host);
        if (!canonical.ok()) return canonical.error();
        host = *canonical;
        if (host.starts_with("\\\\?\\")) host = host.substr(4);
      }
      if (host.size() < 2 || host[1] != ':' || !isLetter(host[0])) return base::Errorf("%s is not a drive path", host);
      return platform::Clean(std::string(kHostMnt) + lower(host[0]) + "/" + base::ReplaceAll(host.substr(2), "\\", "/"));
    }
    if (p.size() >= 2 && isLetter(p[0]) && p[1] == '/') return platform::Clean(std::string(kHostMnt) + p);
    return platform::Clean(p);
  }

  base::Result<std::string> VMToHost(const std::string& vm) override {
    std::string p = platform::Clean(vm);
    if (p.starts_with(kHostMnt)) p = "/" + p.substr(kHostMnt.size());
    if (p.size() == 2 && p[0] == '/' && isLetter(p[1])) return std::string(1, upper(p[1])) + ":\\";
    if (p.size() > 3 && p[0] == '/' && isLetter(p[1]) && p[2] == '/') {
      return std::string(1, upper(p[1])) + ":\\" + base::ReplaceAll(p.substr(3), "/", "\\");
    }
    return base::Errorf("%s is not mounted from the host", vm);
  }

 private:
  HostPathsEnvironment env_;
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


std::shared_ptr<HostPathMapper> NewHostPaths(HostPathsEnvironment env) {
  return std::make_shared<hostPaths>(std::move(env));
}

}  // namespace norvak::proxy
