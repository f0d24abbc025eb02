/*
 * Checks how bind sources are turned into the VM's paths, and which of them are refused. Most
 * tests walk a table of cases and compare either the result or the error's message with one
 * expected string. Hand-written fakes take the place of the sharing check, the cross-distribution
 * service and the backend, and they record what they were asked, so a test can also see that a
 * call did not happen. The link guard's test works on real links made in a temporary folder.
 */
#include "common/pkg/proxy/hostmounts.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"

namespace norvak::proxy {
namespace {

// Gives each check the same preset answer and records the folders in the order they were asked
// about. With the default, empty error it approves, so `asked` shows whether a check took place
// and how the folder was spelled.
class RecordingVerifier : public ShareVerifier {
 public:
  base::Error VerifyIsShared(const base::Context&, const std::string& dir) override {
    asked.push_back(dir);
    return refusal;
  }
  std::vector<std::string> asked;
  base::Error refusal;
};

// Builds the new source from its arguments alone, so the expected text shows which distribution
// and path the rewriter split off. Nothing is put between the two, so the path must begin with a
// slash: "Ubuntu" and "/home/me/src" give /run/distro/Ubuntu/home/me/src. The kind differs from
// "hostFile" and so tells which route a mount took.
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
      // The VM's other views of the drives are the drives.
      {"/run/desktop/mnt/host/c/Users/me", "/host_mnt/c/Users/me"},
      {"/mnt/host/d/x/../y", "/host_mnt/d/y"},
      {"//run/desktop/mnt/host/C", "/host_mnt/c"},
      {"/mnt/host/wsl/shared", "/mnt/host/wsl/shared"},
      {"/run/desktop/mnt/hostile/c", "/run/desktop/mnt/hostile/c"},
      // Names as Windows keeps them: no trailing dots or blanks.
      {"C:\\Users\\me. \\src.", "/host_mnt/c/Users/me/src"},
      {"C:\\Users\\me\\... \\src", "/host_mnt/c/Users/me/src"},
  };
  // Only the home folder is set, for the "~" case. With canonicalize and makeFolder null, paths
  // are taken as written and no folder is made on the host.
  auto paths = NewHostPaths({.home = "C:\\Users\\me"});
  for (const auto& c : to_vm) {
    auto got = paths->HostToVM(c.host);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.vm) << c.host;
  }
  // Read the other way round: vm is the input here, and host holds the expected path or the
  // refusal. A drive's root keeps its backslash (C:\), while doubled and trailing slashes of
  // deeper paths disappear.
  const Case to_host[] = {
      {"C:\\", "/c"},
      {"C:\\", "/host_mnt/c"},
      {"D:\\x\\y", "/d/x/y"},
      {"C:\\Users\\me", "/host_mnt/c/Users//me/"},
      {"path /var/lib is not mounted from the host", "/var/lib"},
      {"path /host_mnt is not mounted from the host", "/host_mnt"},
  };
  for (const auto& c : to_host) {
    auto got = paths->VMToHost(c.vm);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.host) << c.vm;
  }
  // The host's canonical form names the folder; its long-path prefix is not part of it.
  auto canonical = NewHostPaths({.canonicalize = [](std::string_view) -> base::Result<std::string> {
    return std::string("\\\\?\\C:\\Users\\Me\\Src");
  }});
  // The input is all lower case, so the capitals in the result can only come from the canonical
  // form. The drive letter is still lowered.
  EXPECT_EQ(*canonical->HostToVM("c:\\users\\me\\src"), "/host_mnt/c/Users/Me/Src");
}

// The refusal expected for a source that contains the drives. The message quotes the source as the
// client wrote it, with "/run/desktop/" keeping its last slash, and with backslashes doubled:
// \\wsl$\Ubuntu\mnt appears as \\\\wsl$\\Ubuntu\\mnt.
std::string holdsDrives(const std::string& source) {
  return "mount denied:\nthe source path \"" + base::ReplaceAll(source, "\\", "\\\\") +
         "\"\nholds the host's drives: bind a shared folder instead";
}

// The two settings choose the view of the drives that is sent to the engine: WSL without gRPC FUSE
// expects /run/desktop/mnt/host/c, the other two combinations in the table expect /host_mnt/c.
TEST(WindowsMountRewriter, SourcesAsTheVMSeesThem) {
  struct Case {
    std::string source;
    bool wsl, grpcfuse;
    std::string want;    // the new source, or the refusal
    std::string kind;    // empty: refused
    std::string shared;  // the folder checked for sharing, if any
  };
  // The same kind of source can take different routes. With gRPC FUSE on,
  // \\wsl.localhost\Ubuntu\mnt\d\data is read as drive D: D:\data is checked and /host_mnt/d/data
  // is sent. With it off, \\wsl$\Ubuntu\mnt\c\x goes to the cross-distribution service and no
  // folder is checked.
  std::vector<Case> cases = {
      {R"(C:\Users\me\src)", false, false, "/host_mnt/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {R"(C:\Users\me\src)", true, false, "/run/desktop/mnt/host/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {R"(C:\Users\me\src)", true, true, "/host_mnt/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {"/var/lib/data", false, false, "/var/lib/data", "hostFile", ""},
      {R"(\\wsl$\Ubuntu\home\me\src)", true, false, "/run/distro/Ubuntu/home/me/src", "wsl2DistroFile", ""},
      {R"(\\WSL.localhost\Ubuntu\x)", true, false, "/run/distro/Ubuntu/x", "wsl2DistroFile", ""},
      {R"(\\wsl$\Ubuntu\home)", false, false, R"(\\wsl$\Ubuntu\home is not a valid Windows path)", "", ""},
      {R"(\\server\share\x)", true, false, R"(\\server\share\x is not a valid Windows path)", "", ""},
      // Every path that reaches a drive is approved by the folder it reaches.
      {"/run/desktop/mnt/host/c/Users/me/src", true, true, "/host_mnt/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {"/mnt/host/c/Users/me/src/", true, true, "/host_mnt/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      {"/mnt/host/c/x", false, false, "/host_mnt/c/x", "hostFile", R"(C:\x)"},
      {"/host_mnt/c/../d/x", false, false, "/host_mnt/d/x", "hostFile", R"(D:\x)"},
      {R"(\\wsl$\norvak-desktop\mnt\host\c\Users\me)", true, true, "/host_mnt/c/Users/me", "hostFile",
       R"(C:\Users\me)"},
      {R"(\\wsl.localhost\Ubuntu\mnt\d\data)", true, true, "/host_mnt/d/data", "hostFile", R"(D:\data)"},
      {R"(C:\Users\me.\src )", true, true, "/host_mnt/c/Users/me/src", "hostFile", R"(C:\Users\me\src)"},
      // Without gRPC FUSE WSL reaches the drives itself: nothing to approve.
      {"/mnt/host/c/x", true, false, "/run/desktop/mnt/host/c/x", "hostFile", R"(C:\x)"},
      {"/", true, false, "/", "hostFile", ""},
      {R"(\\wsl$\Ubuntu\mnt\c\x)", true, false, "/run/distro/Ubuntu/mnt/c/x", "wsl2DistroFile", ""},
      // A folder that holds the drives reaches every one of them.
      {"/", false, false, holdsDrives("/"), "", ""},
      {"/host_mnt", true, true, holdsDrives("/host_mnt"), "", ""},
      {"/run/desktop/", true, true, holdsDrives("/run/desktop/"), "", ""},
      {"/mnt", true, true, holdsDrives("/mnt"), "", ""},
      {R"(\\wsl$\Ubuntu\mnt)", true, true, holdsDrives(R"(\\wsl$\Ubuntu\mnt)"), "", ""},
      {R"(\\wsl$\Ubuntu\)", true, true, holdsDrives(R"(\\wsl$\Ubuntu\)"), "", ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because `asked` grows with each check and is compared as a whole
    // below.
    auto verifier = std::make_shared<RecordingVerifier>();
    Settings s;
    s.WslEngineEnabled = c.wsl;
    s.WslEnableGrpcfuse = c.grpcfuse;
    // The lambda holds its own copy of the settings, so the rewriter sees this case's values
    // however often it asks for them.
    auto rw = NewWindowsMountRewriter([s] { return s; }, NewHostPaths({.home = "C:\\Users\\me"}), verifier,
                                      std::make_shared<FakeCrossDistro>());
    auto got = rw->RewriteMount(base::Context::Background(), Mount{.Type = "bind", .Source = c.source});
    if (c.kind.empty()) {
      // An ASSERT ends the whole test and not just this case, so the cases after it do not run. It
      // is needed here because the error is read on the next line.
      ASSERT_FALSE(got.ok()) << c.source;
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.source << ": " << got.error().Message();
    // A rewriter may also succeed without a Mount, which leaves the source as it was (the link
    // guard does so), so this is checked before the value is read.
    ASSERT_TRUE(got->Mount);
    EXPECT_EQ(got->Mount->Source, c.want) << c.source;
    EXPECT_EQ(got->SourceKind, c.kind) << c.source;
    EXPECT_FALSE(got->Stop);
    // Comparing the whole list also catches a folder checked twice, or a check where the case
    // expects none.
    EXPECT_EQ(verifier->asked, c.shared.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shared});
  }
}

// Shares one folder, as a user who shared C:\Users\me\site and declines every other.
class OneShare : public ShareVerifier {
 public:
  base::Error VerifyIsShared(const base::Context&, const std::string& dir) override {
    asked.push_back(dir);
    std::string lower = dir;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string share = R"(c:\users\me\site)";
    if (lower == share || lower.starts_with(share + "\\")) return {};
    // The folder goes into the message as it was received, not lowered, so the expected text also
    // fixes the spelling in which the rewriter asks.
    return base::Error::New("user declined directory sharing " + dir);
  }
  std::vector<std::string> asked;
};

// What the engine mounts is the path the VM resolves, links (/var/run is /run) and process
// views (/proc/self/root) included: each form is judged there, refused or kept in the share.
TEST(WindowsMountRewriter, ApprovesThePathTheVMWillMount) {
  // Names the folder a source finally comes to, not the one it was written as. The declined cases
  // all end at the share's parent.
  const std::string declined = R"(user declined directory sharing C:\Users\me)";
  auto processView = [](const std::string& source) {
    return "mount denied:\nthe source path \"" + base::ReplaceAll(source, "\\", "\\\\") +
           "\"\nis a process's view of the VM's files: bind the folder itself";
  };
  struct Case {
    std::string source;
    std::string want;  // the source sent, or the refusal
  };
  // Going up has to follow the links. In /var/run/../host_mnt/c/Users/me the link makes /var/run
  // into /run, whose parent is /, so the path is drive C's /host_mnt/c/Users/me. Cancelling
  // "run/.." as text would give /var/host_mnt/c/Users/me, which looks like an ordinary path of the
  // VM and would escape the question.
  const Case cases[] = {
      {"/var/run/desktop/mnt/host/c/Users/me", declined},
      {"/var/run/desktop/mnt/host/c/Users/me/site", "/host_mnt/c/Users/me/site"},
      {"/var/run/../run/desktop/mnt/host/c/Users/me", declined},
      {"/var/run/../host_mnt/c/Users/me", declined},
      {"/var/lib/../run/desktop/mnt/host/c/Users/me", declined},
      {"/bin/../../run/desktop/mnt/host/c/Users/me", declined},
      {"//var//run//desktop///mnt/host/c/Users/me/", declined},
      {"/var/run/desktop/mnt/host/c/Users/me/.", declined},
      {"/var/run/desktop/mnt/host/c/Users/me/site/..", declined},
      {"/var/run/desktop/mnt/host/c/Users/me/site/sub/..", "/host_mnt/c/Users/me/site"},
      {"/var/run/desktop/mnt/host/c/Users/me/site/../../me", declined},
      {"/run/desktop/mnt/host/c/Users/me/site./..", declined},
      {"/var/run/desktop/mnt/host/C/Users/me", declined},
      {"/var/run/desktop/mnt/host/C/USERS/ME/SITE/x", "/host_mnt/c/USERS/ME/SITE/x"},
      {"/var/run/desktop/mnt/host/c/Users/me/site.", "/host_mnt/c/Users/me/site"},
      {R"(C:\Users\me\site\..)", declined},
      {R"(c:\USERS\ME\Site\.)", "/host_mnt/c/USERS/ME/Site"},
      {R"(C:\Users\me\site.)", "/host_mnt/c/Users/me/site"},
      // Folders that hold every drive.
      {"/var/run", holdsDrives("/var/run")},
      {"/var/./run/", holdsDrives("/var/./run/")},
      {"/var/run/desktop/mnt/host", holdsDrives("/var/run/desktop/mnt/host")},
      {"/var/lib/../../run", holdsDrives("/var/lib/../../run")},
      {"/bin/../../host_mnt", holdsDrives("/bin/../../host_mnt")},
      // Each process's view of its whole tree.
      {"/proc/self/root/run/desktop/mnt/host/c/Users/me", processView("/proc/self/root/run/desktop/mnt/host/c/Users/me")},
      {"/proc/self/root/run/desktop/mnt/host/c/Users/me/site",
       processView("/proc/self/root/run/desktop/mnt/host/c/Users/me/site")},
      {"/proc/1/root", processView("/proc/1/root")},
      {"/proc/thread-self/cwd/", processView("/proc/thread-self/cwd/")},
      {"/proc//42/task/42/root", processView("/proc//42/task/42/root")},
      {"/proc", processView("/proc")},
      {"/dev/fd/3", processView("/dev/fd/3")},
      {"/var/run/../proc/self/root", processView("/var/run/../proc/self/root")},
      {R"(\\wsl$\Ubuntu\proc\self\root\mnt\c\Users\me)", processView(R"(\\wsl$\Ubuntu\proc\self\root\mnt\c\Users\me)")},
      // Paths of the VM itself stay as the VM resolves them.
      {"/var/run/guest-services/x", "/run/guest-services/x"},
      {"/proc/cpuinfo", "/proc/cpuinfo"},
      {"/var/lib/data", "/var/lib/data"},
  };
  for (const auto& c : cases) {
    auto verifier = std::make_shared<OneShare>();
    Settings s;
    s.WslEngineEnabled = true;
    s.WslEnableGrpcfuse = true;
    auto rw = NewWindowsMountRewriter([s] { return s; }, NewHostPaths({.home = "C:\\Users\\me"}), verifier,
                                      std::make_shared<FakeCrossDistro>());
    auto got = rw->RewriteMount(base::Context::Background(), Mount{.Type = "bind", .Source = c.source});
    EXPECT_EQ(got.ok() ? got->Mount->Source : got.error().Message(), c.want) << c.source;
  }
}

// A folder the user may still refuse is not made on the host; what is made carries the names
// Windows would give it.
TEST(WindowsMountRewriter, MakesAMissingFolderOnlyOnceItMayBeShared) {
  struct Case {
    std::string source;
    bool wsl, grpcfuse, refused;
    std::vector<std::string> made;
  };
  // The refused cases expect an empty list, so the check has to come before the folder is made. In
  // the others each component loses its trailing dots and blanks: "me." becomes "me" and "new. "
  // becomes "new".
  const Case cases[] = {
      {R"(C:\Users\me.\new)", false, false, true, {}},
      {R"(C:\Users\me \new)", true, true, true, {}},
      {"/run/desktop/mnt/host/c/Users/me/new", true, true, true, {}},
      {R"(C:\Users\me.\new. )", false, false, false, {R"(C:\Users\me\new)"}},
      {R"(C:\Users\me \new)", true, false, false, {R"(C:\Users\me\new)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> made;
    // Writes to `made` by reference, so `made` is declared before the mapper that keeps this
    // function and outlives it. The empty error reports success.
    auto paths = NewHostPaths({.makeFolder = [&made](const std::string& host) {
      made.push_back(host);
      return base::Error();
    }});
    auto verifier = std::make_shared<RecordingVerifier>();
    if (c.refused) verifier->refusal = base::Error::New("user declined directory sharing");
    Settings s;
    s.WslEngineEnabled = c.wsl;
    s.WslEnableGrpcfuse = c.grpcfuse;
    auto rw = NewWindowsMountRewriter([s] { return s; }, paths, verifier, std::make_shared<FakeCrossDistro>());
    auto got = rw->RewriteMount(base::Context::Background(), Mount{.Type = "bind", .Source = c.source});
    EXPECT_EQ(got.ok(), !c.refused) << c.source;
    // A folder made before the refusal, made twice or made under another name shows up here.
    EXPECT_EQ(made, c.made) << c.source;
  }
}

// Plays the backend from preset fields: `prompt` says whether approval must be asked for, `answer`
// is the button the user clicks. Questions and shared folders are recorded separately, because a
// folder can be shared without a question.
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

// In the VM, a link a container made where it may write is followed as the VM's kernel will
// follow it: into a view of the drives or of a process's files it is refused.
TEST(VMLinkGuard, RefusesSourcesThatLinksMadeInTheVMLeadToTheDrives) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vmlinkguard-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string t = tmpl;
  std::filesystem::create_directories(t + "/real");
  // A symbolic link stores its target as plain text, so these targets need not exist on the
  // machine that runs the test. The guard therefore has to judge where a link points, not whether
  // it can be opened.
  std::filesystem::create_symlink("/run/desktop/mnt/host/c/Users/me", t + "/esc");
  std::filesystem::create_symlink("/host_mnt/c", t + "/shared");
  std::filesystem::create_symlink("/run/desktop", t + "/holder");
  std::filesystem::create_symlink("/proc/1/root", t + "/view");
  // A relative target counts from the link's own folder, so inside/x leads to real/x within the
  // temporary folder and is allowed.
  std::filesystem::create_symlink("real", t + "/inside");
  // /run/desktop is not itself a drive but contains the view of them, so the link to it is refused
  // as well. The plain drive paths pass, since no link made in the VM leads there. The volume
  // passes although its source names a refused link, because only binds are judged.
  const struct {
    std::string source, type;
    bool refused;
  } cases[] = {
      {t + "/esc/private", "bind", true},
      {t + "/esc/../esc/./site", "bind", true},
      {t + "/shared/Users", "bind", true},
      {t + "/holder", "bind", true},
      {t + "/view/etc", "bind", true},
      {t + "/inside/x", "bind", false},
      {t + "/real", "bind", false},
      {"/var/run/desktop/mnt/host/c/Users/me/site", "bind", false},
      {"/host_mnt/c/Users/me/site", "bind", false},
      {t + "/esc", "volume", false},
  };
  auto guard = NewVMLinkGuard();
  for (const auto& c : cases) {
    Mount m;
    m.Type = c.type;
    m.Source = c.source;
    m.Target = "/x";
    auto got = guard->RewriteMount(base::Context::Background(), m);
    EXPECT_EQ(!got.ok(), c.refused) << c.source;
    if (!got.ok()) {
      // Checks the reason too, so a refusal on other grounds does not pass for the expected one.
      EXPECT_TRUE(base::Contains(got.error().Message(), "leads through a link made in the VM")) << got.error().Message();
    }
    if (got.ok()) {
      EXPECT_FALSE(got->Mount.has_value()) << c.source << ": the source goes as it was";
    }
  }
  // Removes the links themselves without following them. The checks in the loop are EXPECTs, which
  // go on after a failure, so this line is still reached.
  std::filesystem::remove_all(t);
}

TEST(ShareUserAsker, AsksOnlyForFoldersNotShared) {
  struct Case {
    std::string dir;
    bool prompt;
    std::string answer;
    std::string err;  // empty: allowed
    bool shares;
  };
  // Four outcomes: a folder below a shared one needs neither question nor sharing, "No" refuses,
  // "Yes" shares, and with the prompt off the folder is shared at once.
  std::vector<Case> cases = {
      {R"(C:\Users\bob\src)", true, "", "", false},
      {R"(D:\data)", true, "No", R"(user declined directory sharing D:\data)", false},
      {R"(D:\data)", true, "Yes", "", true},
      {R"(D:\data)", false, "", "", true},
  };
  for (const auto& c : cases) {
    auto paths = std::make_shared<pathcontroller::DesktopPathController>(
        std::vector<std::string>{}, [] {
          // C:\Users\bob is the one shared folder, so its src counts as shared and D:\data does
          // not.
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
      // Guards the index on the next line, and also fails if the user is asked twice.
      ASSERT_EQ(backend->questions.size(), 1u);
      EXPECT_EQ(backend->questions[0],
                "Norvak Desktop - Filesharing|Norvak wants to access to " + c.dir + ". Do you want to share it?");
    }
  }
}

// Nobody at the screen: the request ends, refused, once the answer is overdue.
class AbsentUser : public ScriptedBackend {
 public:
  // Returns only when the context ends, so the test relies on the asker passing a context that
  // ends once the answer is overdue.
  base::Result<std::string> AskUser(const base::Context& ctx, const std::string&, const std::string&) override {
    ctx.Wait();
    return ctx.Err();
  }
};

TEST(ShareUserAsker, RefusesWhenNoAnswerComes) {
  auto paths = std::make_shared<pathcontroller::DesktopPathController>(
      std::vector<std::string>{},
      [] { return base::Result<pathcontroller::Settings>(pathcontroller::Settings{}); }, nullptr);
  auto backend = std::make_shared<AbsentUser>();
  // The short limit replaces the default of a minute and reappears in the expected message as
  // "50ms".
  base::Error err = NewShareUserAsker(paths, backend, std::chrono::milliseconds(50))
                        ->VerifyIsShared(base::Context::Background(), R"(D:\data)");
  EXPECT_EQ(err.Message(), R"(no answer within 50ms to the question whether to share D:\data: the folder is not shared)");
  // Silence counts as a refusal: the folder must not be shared after the deadline either.
  EXPECT_TRUE(backend->shared.empty());
}

}  // namespace
}  // namespace norvak::proxy
