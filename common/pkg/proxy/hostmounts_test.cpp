#include "common/pkg/proxy/hostmounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::proxy {
namespace {

class RecordingVerifier : public ShareVerifier {
 public:
  base::Error VerifyIsShared(const base::Context&, const std::string& dir) override {
    asked.push_back(dir);
    return {};
  }
  std::vector<std::string> asked;
};

class FakeCrossDistro : public CrossDistroMounter {
 public:
  base::Result<std::pair<std::string, std::string>> AddMount(const base::Context&, const std::string& distro,
                                                            const std::string& path) override {
    return std::pair<std::string, std::string>("/run/distro/" + distro + path, "wsl2DistroFile");
  }
};

TEST(HostPaths, BothWays) {
  struct Case {
    std::string host;
    std::string vm;  // or the refusal
  };
  const Case to_vm[] = {
      {"C:\\Users\\me\\src", "/host_mnt/c/Users/me/src"},
      {"c:/data", "/host_mnt/c/data"},
      {"/c/data", "/host_mnt/c/data"},
      {"/d/data", "/host_mnt/d/data"},
      {"/c:data", "/host_mnt/c/data"},
      {"d", "/host_mnt/d"},
      {"/e", "/host_mnt/e"},
      {"c/data", "/host_mnt/c/data"},
      {"~\\src", "/host_mnt/c/Users/me/src"},
      {"/var/lib/data", "/var/lib/data"},
      {"/host_mnt/c/src", "/host_mnt/c/src"},
      {"./data", "data"},
      {"C:\\a\\..\\..\\b", "/host_mnt/c/b"},
      {"\\\\server\\share", "\\\\server\\share is not a valid Windows path"},
  };
  auto paths = NewHostPaths({.home = "C:\\Users\\me"});
  for (const auto& c : to_vm) {
    auto got = paths->HostToVM(c.host);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.vm) << c.host;
  }
  const Case to_host[] = {
      {"C:\\", "/c"},
      {"C:\\", "/host_mnt/c"},
      {"D:\\x\\y", "/d/x/y"},
      {"C:\\Users\\me", "/host_mnt/c/Users//me/"},
      {"/var/lib is not mounted from the host", "/var/lib"},
      {"/host_mnt is not mounted from the host", "/host_mnt"},
  };
  for (const auto& c : to_host) {
    auto got = paths->VMToHost(c.vm);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.host) << c.vm;
  }
  // The host's canonical form names the folder; its long-path prefix is not part of it.
  auto canonical = NewHostPaths({.canonicalize = [](std::string_view) -> base::Result<std::string> {
    return std::string("\\\\?\\C:\\Users\\Me\\Src");
  }});
  EXPECT_EQ(*canonical->HostToVM("c:\\users\\me\\src"), "/host_mnt/c/Users/Me/Src");
}

TEST(WindowsMountRewriter, SourcesAsTheVMSeesThem) {
  struct Case {
    std::string source;
    bool wsl, grpcfuse;
    std::string want;    // the new source, or the refusal
    std::string kind;    // empty: refused
    std::string shared;  // the folder checked for sharing, if any
  };
  std::vector<Case> cases = {
      {R"(C:\Users\me\src)", false, false, "/host_mnt/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {R"(C:\Users\me\src)", true, false, "/run/desktop/mnt/host/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {R"(C:\Users\me\src)", true, true, "/host_mnt/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {"/var/lib/data", false, false, "/var/lib/data", "hostFile", ""},
      {R"(\\wsl$\Ubuntu\home\me\src)", true, false, "/run/distro/Ubuntu/home/me/src", "wsl2DistroFile", ""},
      {R"(\\WSL.localhost\Ubuntu\x)", true, false, "/run/distro/Ubuntu/x", "wsl2DistroFile", ""},
      {R"(\\wsl$\Ubuntu\home)", false, false, R"(\\wsl$\Ubuntu\home is not a valid Windows path)", "", ""},
      {R"(\\server\share\x)", true, false, R"(\\server\share\x is not a valid Windows path)", "", ""},
  };
  for (const auto& c : cases) {
    auto verifier = std::make_shared<RecordingVerifier>();
    Settings s;
    s.WslEngineEnabled = c.wsl;
    s.WslEnableGrpcfuse = c.grpcfuse;
    auto rw = NewWindowsMountRewriter([s] { return s; }, NewHostPaths({.home = "C:\\Users\\me"}), verifier,
                                      std::make_shared<FakeCrossDistro>());
    auto got = rw->RewriteMount(base::Context::Background(), Mount{.Type = "bind", .Source = c.source});
    if (c.kind.empty()) {
      ASSERT_FALSE(got.ok()) << c.source;
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.source << ": " << got.error().Message();
    ASSERT_TRUE(got->Mount);
    EXPECT_EQ(got->Mount->Source, c.want) << c.source;
    EXPECT_EQ(got->SourceKind, c.kind) << c.source;
    EXPECT_FALSE(got->Stop);
    EXPECT_EQ(verifier->asked, c.shared.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shared});
  }
}

class ScriptedBackend : public SharingBackend {
 public:
  base::Result<bool> MustPromptApproval(const base::Context&) override { return prompt; }
  base::Result<std::string> AskUser(const base::Context&, const std::string& title, const std::string& desc) override {
    questions.push_back(title + "|" + desc);
    return answer;
  }
  base::Error ShareDirectory(const base::Context&, const std::string& dir) override {
    shared.push_back(dir);
    return {};
  }
  bool prompt = true;
  std::string answer;
  std::vector<std::string> questions, shared;
};

TEST(ShareUserAsker, AsksOnlyForFoldersNotShared) {
  struct Case {
    std::string dir;
    bool prompt;
    std::string answer;
    std::string err;  // empty: allowed
    bool shares;
  };
  std::vector<Case> cases = {
      {R"(C:\Users\bob\src)", true, "", "", false},
      {R"(D:\data)", true, "No", R"(user declined directory sharing D:\data)", false},
      {R"(D:\data)", true, "Yes", "", true},
      {R"(D:\data)", false, "", "", true},
  };
  for (const auto& c : cases) {
    auto paths = std::make_shared<pathcontroller::DesktopPathController>(
        std::vector<std::string>{}, [] {
          return base::Result<pathcontroller::Settings>(
              pathcontroller::Settings{.FilesharingDirectories = {R"(C:\Users\bob)"}});
        },
        nullptr);
    auto backend = std::make_shared<ScriptedBackend>();
    backend->prompt = c.prompt;
    backend->answer = c.answer;
    base::Error err = NewShareUserAsker(paths, backend)->VerifyIsShared(base::Context::Background(), c.dir);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.dir;
    EXPECT_EQ(backend->shared.size(), c.shares ? 1u : 0u) << c.dir;
    if (!c.answer.empty()) {
      ASSERT_EQ(backend->questions.size(), 1u);
      EXPECT_EQ(backend->questions[0],
                "Norvak Desktop - Filesharing|Norvak wants to access to " + c.dir + ". Do you want to share it?");
    }
  }
}

}  // namespace
}  // namespace norvak::proxy
