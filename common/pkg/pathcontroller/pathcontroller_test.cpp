/*
 * Checks which host paths a DesktopPathController approves, how it rewrites client paths into
 * absolute Windows paths, and what it answers when a step fails. Settings and canonicalisation
 * come in as lambdas, so no settings store or Windows disk is needed. The tests go from plain
 * share checks through path rewriting to links, protected folders and settings errors, and end
 * with the folder comparison on its own. An empty base::Error stands for approval throughout,
 * which is why EXPECT_FALSE on Approve means that the path was accepted.
 */
#include "common/pkg/pathcontroller/pathcontroller.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace norvak::pathcontroller {
namespace {

// The shared folders come first here, while the constructor takes the protected ones first. The
// settings lambda holds its own copy of the list, so the controller stays usable after the
// caller's argument is gone. With the default null canonicalize, paths are judged by their refined
// text alone.
DesktopPathController Controller(std::vector<std::string> shared, std::vector<std::string> protected_dirs = {},
                                 CanonicalizeFunc canonicalize = nullptr) {
  return DesktopPathController(
      std::move(protected_dirs), [shared] { return base::Result<Settings>(Settings{.FilesharingDirectories = shared}); },
      std::move(canonicalize));
}

TEST(PathControllerTest, ApproveAgainstSharedFolders) {
  struct {
    std::vector<std::string> shared;
    std::string path;
    base::Error want;
  } cases[] = {
      {{R"(C:\Users\bob)"}, R"(c:\users\bob)", {}},
      {{R"(C:\Users\bob)"}, R"(C:\Users\bob\src)", {}},
      {{R"(C:\Users\bob)"}, "c/Users/bob/src", {}},
      {{R"(C:\Users\bob)"}, R"(C:\Users\bob\src\..\..\bob\x)", {}},
      {{R"(C:\Users\bob)"}, R"(C:\Users\bobby)", base::ErrPermission},
      {{R"(C:\Users\bob)"}, R"(D:\Users\bob)", base::ErrPermission},
      {{R"(C:\Users\bob)"}, R"(C:\Users\bob\..\alice)", base::ErrPermission},
      {{R"(C:\Users\bob)"}, R"(C:\Users)", base::ErrPermission},
      {{R"(C:\)"}, R"(c:\anything\at\all)", {}},
      {{"c/"}, R"(C:\Windows)", {}},
      {{R"(C:\Users\bob)", R"(E:\data)"}, R"(e:\DATA\set)", {}},
      {{}, R"(C:\x)", base::ErrPermission},
      // Alternate data streams name the file itself.
      {{R"(C:\a\file.txt)"}, R"(C:\a\file.txt:stream)", {}},
  };
  for (const auto& c : cases) {
    base::Error got = Controller(c.shared).Approve(c.path);
    EXPECT_TRUE(got == c.want) << c.path << " -> " << got.Message();
  }
}

TEST(PathControllerTest, ServerPaths) {
  // RefinePath replaces a leading "~" with HOME, so "~/proj" only has a fixed answer once this is
  // set. The value is process-wide and stays set for tests that run later.
  ASSERT_EQ(::setenv("HOME", R"(C:\Users\bob)", 1), 0);
  auto pc = Controller({});
  struct {
    std::string base, path, want;
  } cases[] = {
      {"", "c:/Users/x/", R"(C:\Users\x)"},
      {"", "~/proj", R"(C:\Users\bob\proj)"},
      {"", R"(c\Users\x)", R"(C:\Users\x)"},
      {R"(C:\Users)", "bob/src", R"(C:\Users\bob\src)"},
      {"", R"(C:\a\file.txt:stream)", R"(C:\a\file.txt)"},
      {"", R"(\\server\share\dir)", R"(\\server\share\dir)"},
  };
  for (const auto& c : cases) {
    auto got = pc.GetServerPath(c.base, c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // Nothing names a drive: not absolute. A relative path that merely begins with a letter is
  // no drive letter ("src\x" is not S:\x).
  for (std::string path : {R"(\x)", R"(src\x)", "src", "b1\\x"}) {
    auto got = pc.GetServerPath("", path);
    // An ASSERT rather than an EXPECT, since the next line reads error(), which needs a failed
    // result.
    ASSERT_FALSE(got.ok()) << path << " -> " << *got;
    EXPECT_TRUE(got.error().Message().starts_with("reconstructed path hould be absolute: ")) << got.error().Message();
  }
  // The second character of src\x is neither a colon nor a backslash, so no drive is taken from
  // the "s" and the text reaches the message unchanged.
  EXPECT_EQ(pc.GetServerPath("", R"(src\x)").error().Message(), R"(reconstructed path hould be absolute: src\x)");
  EXPECT_EQ(Controller({R"(C:\src)"}).Approve(R"(src\x)").Message(),
            R"(reconstructed path hould be absolute: src\x)");
}

TEST(PathControllerTest, CanonicalisationAndProtectedFolders) {
  int calls = 0;
  auto canonicalize = [&calls](std::string_view p) -> base::Result<std::string> {
    ++calls;
    if (base::ToLower(std::string(p)) == R"(c:\users\bob)") return std::string(R"(\\?\C:\Users\Bob)");
    if (base::ToLower(std::string(p)) == R"(c:\users\bob\link)") return std::string(R"(\\?\C:\Windows)");
    return base::ErrNotExist;
  };
  auto pc = Controller({R"(C:\Users\Bob)"}, {R"(C:\Users\Bob\secret)"}, canonicalize);
  EXPECT_EQ(pc.GetServerPath("", "c:/users/bob").value_or("?"), R"(C:\Users\Bob)");
  EXPECT_GT(calls, 0);
  // Not on disk: judged by the refined form.
  EXPECT_EQ(pc.GetServerPath("", "c:/users/bob/new").value_or("?"), R"(C:\users\bob\new)");
  // The full path is unknown to the stub, so "new" is cut off, C:\Users\bob resolves to
  // C:\Users\Bob, and the judged form is C:\Users\Bob\new, inside the share.
  EXPECT_FALSE(pc.Approve(R"(C:\Users\bob\new)"));
  // The key lies in the share as well, but protected folders are checked first, so the answer is
  // ErrNotExist and not approval.
  EXPECT_TRUE(pc.Approve(R"(c:\users\bob\SECRET\key)") == base::ErrNotExist);
  EXPECT_FALSE(pc.Approve(R"(c:\users\bob\secretive)"));
  // A new name below a link that leads out of the share is judged where the link leads.
  EXPECT_TRUE(pc.Approve(R"(C:\Users\Bob\link\new.txt)") == base::ErrPermission);
  // A listing's shorter question gives Approve's does-not-exist answer, and only that one.
  for (const char* p : {R"(C:\Users\bob\new)", R"(c:\users\bob\SECRET\key)", R"(c:\users\bob\secret)",
                        R"(c:\users\bob\secretive)", R"(C:\Users\Bob\link\new.txt)", R"(D:\elsewhere)", "rel"}) {
    // Both sides must agree on refusals of another kind too: "rel" fails as not absolute, which
    // IsProtected reports as false.
    EXPECT_EQ(pc.IsProtected(p), pc.Approve(p) == base::ErrNotExist) << p;
  }
}

TEST(PathControllerTest, SettingsFailuresAndVmPaths) {
  base::Error broken = base::Error::New("settings unavailable");
  DesktopPathController failing({}, [broken] { return base::Result<Settings>(broken); }, nullptr);
  // The empty-path marker is accepted before the settings are read, so the failing settings do not
  // show.
  EXPECT_FALSE(failing.Approve(kEmptyPathMarker));
  // Approve passes the settings error on unwrapped, whereas ApprovedPath below puts its own
  // context in front.
  EXPECT_TRUE(failing.Approve(R"(C:\x)") == broken);
  EXPECT_EQ(failing.ApprovedPath(R"(C:\x)").error().Message(), "checking wsl mode: settings unavailable");
  // A protected folder is known without the settings.
  DesktopPathController guarded({R"(C:\p)"}, [broken] { return base::Result<Settings>(broken); }, nullptr);
  EXPECT_TRUE(guarded.IsProtected(R"(C:\p\x)"));
  EXPECT_TRUE(guarded.Approve(R"(C:\p\x)") == base::ErrNotExist);
  EXPECT_FALSE(guarded.IsProtected(R"(C:\x)"));
  EXPECT_FALSE(guarded.IsProtected(kEmptyPathMarker));

  auto with = [](Settings s) {
    return DesktopPathController({}, [s] { return base::Result<Settings>(s); }, nullptr);
  };
  // WSL 2 without gRPC FUSE reaches every host path.
  auto wsl = with({.WslEngineEnabled = true});
  // The host path is appended to the mount root as it stands, with its drive and backslashes kept.
  EXPECT_EQ(wsl.ApprovedPath(R"(D:\anything)").value_or("?"), R"(/host_mnt/D:\anything)");
  auto restricted = with({.FilesharingDirectories = {R"(C:\Users\bob)"}, .WslEnableGrpcfuse = true,
                          .WslEngineEnabled = true});
  EXPECT_EQ(restricted.ApprovedPath(R"(C:\Users\bob\src)").value_or("?"), R"(/host_mnt/C:\Users\bob\src)");
  // Turning gRPC FUSE on brings the shared list back into force, even with the WSL engine enabled.
  EXPECT_TRUE(restricted.ApprovedPath(R"(D:\anything)").error() == base::ErrPermission);
  // One share that has no absolute form fails the whole list, so C:\x gets that error and not
  // ErrPermission.
  auto badShare = with({.FilesharingDirectories = {R"(\x)"}});
  EXPECT_EQ(badShare.ApprovedPath(R"(C:\x)").error().Message(),
            R"(querying paths shared from the host: reconstructed path hould be absolute: \x)");
  EXPECT_EQ(badShare.Approve(R"(C:\x)").Message(), R"(reconstructed path hould be absolute: \x)");
}

TEST(PathControllerTest, InsideFolders) {
  struct {
    std::string path;
    std::vector<std::string> folders;
    bool want;
  } cases[] = {
      {R"(C:\Users\bob\..x)", {R"(C:\Users\bob)"}, true},  // prefix rule: a child is a child
      {R"(C:\Users\BOB\x)", {R"(c:\users\bob\)"}, true},
      {R"(C:\Users\bob2)", {R"(C:\Users\bob\)"}, false},
      {R"(C:\Users\bob)", {R"(C:\Users\bob\.)"}, true},  // equal after cleaning
      {R"(C:\Users\x)", {R"(C:\Users\bob\..)"}, true},
      {R"(C:\Users\bob)", {R"(C:\Users\bob\..\..\Windows)"}, false},
      {R"(\\srv\share\a)", {R"(\\SRV\share)"}, true},
      {R"(C:\Users)", {}, false},
      {R"(C:\Users\me-other)", {R"(C:\Users\me)"}, false},  // a sibling that shares a text prefix
      {R"(C:\Users\ME-other\x)", {R"(c:\users\me\)"}, false},
      {R"(C:\Users\me\..\me-other\x)", {R"(C:\Users\me)"}, false},
      {R"(C:\)", {R"(C:\)"}, true},
      {R"(C:\x)", {R"(C:\)"}, true},
  };
  // These cases call the comparison directly, so only text cleaning applies: "..x" is an ordinary
  // name, while bob\..\..\Windows cleans to C:\Windows before it is compared.
  for (const auto& c : cases) EXPECT_EQ(IsInDirectories(c.path, c.folders), c.want) << c.path;
}

}  // namespace
}  // namespace norvak::pathcontroller
