/*
 * Checks the WSL distribution layer in two ways. The list parser, the distribution names and the
 * wsl.conf merging are fed plain text through tables of cases, with errors compared word for word.
 * The operations that need a wsl command, and the registry lookup, run inside the WSLDistroTest
 * fixture, which sets up a ScopedStandIn folder and an importable image for each test. There,
 * state builds up step by step within a test: an import must come before the run, terminate or
 * lookup that relies on it. Failures are matched with base::Is where the sentinel matters and by
 * message where the wording does.
 */
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "platform/registry.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::windows::wsl::wsldistro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseDistrosTest, ListsAreReadLineByLine) {
  // The parser drops the first line whatever it says, so every list needs one; the "header only"
  // case shows that its words don't matter.
  const std::string header = "  NAME              STATE           VERSION\r\n";
  struct Case {
    std::string what;
    std::string text;
    DistroMap want;
    // Empty means the text must parse; otherwise this is the whole expected message, and want is
    // ignored.
    std::string error;
  };
  // Fields go in the order of Distro: IsDefault, Name, State, WSLVersion. The leading "*" of a
  // printed line becomes IsDefault and is not part of the name.
  const Distro ubuntu{true, "Ubuntu", "Running", 2}, desk{false, "norvak-desktop", "Stopped", 2},
      legacy{false, "Legacy", "Stopped", 1};
  for (const Case& c : std::vector<Case>{
           {"three distributions",
            header + "* Ubuntu    Running   2\r\n  norvak-desktop   Stopped  2\r\n  Legacy Stopped 1\r\n\r\n",
            {{"Ubuntu", ubuntu}, {"norvak-desktop", desk}, {"Legacy", legacy}},
            ""},
           {"blank line ends the list", header + "* Ubuntu Running 2\r\n\r\n  Legacy Stopped 1\r\n", {{"Ubuntu", ubuntu}}, ""},
           {"header only", "whatever the language\n", {}, ""},
           {"name without state", header + "  Ubuntu\r\n", {},
            "encountered malformed line while parsing WSL distro list: invalid number of fields in line \"Ubuntu\""},
           {"version not a number", header + "  Ubuntu Running two\r\n", {},
            "encountered malformed line while parsing WSL distro list: parsing version number: strconv.ParseInt: "
            "parsing \"two\": invalid syntax"},
           {"later line wins", header + "  A Stopped 2\n  A Running 2\n", {{"A", {false, "A", "Running", 2}}}, ""},
       }) {
    auto got = parseDistrosOutput(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // A line of nothing but blanks and a carriage return counts as empty, and callers can tell it
  // from a malformed line by the sentinel.
  EXPECT_TRUE(base::Is(parseSingleDistro(" \r").error(), ErrEmptyLine));

  // A null executor is enough here, because the calls below work on the map they are given and run
  // no command.
  wslDistro d(nullptr);
  DistroMap all = *parseDistrosOutput(header + "* Ubuntu Running 2\n  norvak-desktop Stopped 2\n"
                                      "  norvak-desktop-data Stopped 2\n  Legacy Stopped 1\n");
  // Four entries shrink to one: both norvak-desktop names go, and Legacy goes too because its
  // version is 1.
  EXPECT_EQ(d.WithoutNorvakDesktopDistros(all), (DistroMap{{"Ubuntu", ubuntu}}));
  EXPECT_EQ(d.DefaultDistro(all), ubuntu);
  EXPECT_EQ(d.DefaultDistro({{"Legacy", legacy}}), std::nullopt);
}

TEST(DistroNamesTest, DevhomeAddsItsLastElement) {
  struct Case {
    std::optional<std::string> devhome;
    std::string main, data;
  };
  // Unset and empty differ: unset adds no suffix, while an empty DEVHOME adds "-.". A trailing
  // backslash changes nothing, so both dev paths give "-dev".
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "norvak-desktop", "norvak-desktop-data"},
           {"C:\\Users\\me\\dev", "norvak-desktop-dev", "norvak-desktop-data-dev"},
           {"C:\\Users\\me\\dev\\", "norvak-desktop-dev", "norvak-desktop-data-dev"},
           {"", "norvak-desktop-.", "norvak-desktop-data-."},
       }) {
    if (c.devhome) setenv("DEVHOME", c.devhome->c_str(), 1);
    else unsetenv("DEVHOME");
    InitDistroNames();
    // Calling it twice must not stack the suffix into "norvak-desktop-dev-dev".
    InitDistroNames();  // the same names again
    EXPECT_EQ(MainDistroName(), c.main);
    EXPECT_EQ(DataDistroName(), c.data);
  }
  // The names outlive this test, so the defaults are put back for later tests that filter by
  // "norvak-desktop".
  unsetenv("DEVHOME");
  InitDistroNames();
}

TEST(WslConfTest, AutomountRootsOverTheDefaults) {
  // The four lines hold 12 + 15 + 19 + 15 characters, newlines included, so a change to the
  // default text shows up here.
  EXPECT_EQ(kDefaultWslConf.size(), 61u);
  struct Case {
    std::string file;
    std::string root, cross;  // "!" + error
  };
  // A value that is not a recognised boolean, such as "maybe", disables the mount, while "yes"
  // enables it. The "wsl" part is joined with a single slash, so "/x/" gives "/x/wsl" and "/z"
  // gives "/z/wsl".
  for (const Case& c : std::vector<Case>{
           {"", "/mnt/", "/mnt/wsl"},
           {"[automount]\nroot = /x/\n", "/x/", "/x/wsl"},
           {"[automount]\ncrossDistro = false\n", "!cross-distro mount disabled", "!cross-distro mount disabled"},
           {"[automount]\ncrossDistro = maybe\n", "!cross-distro mount disabled", "!cross-distro mount disabled"},
           {"[Automount]\nroot = /y/\n", "/mnt/", "/mnt/wsl"},  // names match exactly
           {"[automount\nroot = /y/\n", "/mnt/", "/mnt/wsl"},   // malformed: the defaults
           {"[boot]\nsystemd = true\n[automount]\ncrossDistro = yes\nroot = \"/z\"\n", "/z", "/z/wsl"},
       }) {
    IniFile conf = LoadWslConfWithOverrides("Ubuntu", c.file);
    auto root = GetAutomountRoot(conf);
    auto cross = GetCrossDistroRoot(conf);
    EXPECT_EQ(root.ok() ? *root : "!" + root.error().Message(), c.root) << c.file;
    EXPECT_EQ(cross.ok() ? *cross : "!" + cross.error().Message(), c.cross) << c.file;
  }
  // The switched-off setting hides even the automount root until EnableCrossDistroMount changes
  // the same object in place.
  IniFile off = LoadWslConfWithOverrides("Ubuntu", "[boot]\nsystemd = true\n[automount]\ncrossDistro = false\n");
  EXPECT_TRUE(base::Is(GetAutomountRoot(off).error(), ErrCrossDistroMountDisabled));
  ASSERT_FALSE(EnableCrossDistroMount(off));
  EXPECT_EQ(*GetAutomountRoot(off), "/mnt/");
  // The defaults are loaded first, so [automount] precedes the file's own [boot]. The root is
  // written back without its quotes, and the unrelated section survives.
  EXPECT_EQ(off.String(), "[automount]\nenabled = true\ncrossDistro = true\nroot = /mnt/\n[boot]\nsystemd = true\n");
}

class WSLDistroTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(norvak::wsl::testing::MakeImage(dir_, dir_ + "/image.tar")); }

  // Must stay the first member: members are initialised in declaration order, and dir_ reads its
  // folder from this one.
  norvak::wsl::testing::ScopedStandIn standIn_{"/tmp/norvak-wsldistro-test-", NORVAK_WSL_PATH};
  const std::string dir_ = standIn_.dir();
  std::shared_ptr<WSLDistro> wsl_ = NewWSLDistro();
  base::Context bg_ = base::Context::Background();
};

TEST_F(WSLDistroTest, DistributionsThroughTheWslCommand) {
  // Having no distributions is a successful empty map, not an error.
  auto none = wsl_->ListDistros(bg_);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  for (const char* name : {"alpha", "norvak-desktop"}) {
    auto [out, err] = wsl_->ImportDistro(bg_, name, dir_ + "/image.tar", dir_ + "/installs/" + name);
    ASSERT_FALSE(err) << err.Message();
  }
  auto listed = wsl_->ListDistros(bg_);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  // The first import becomes the default, and an import alone leaves a distribution stopped.
  EXPECT_EQ(*listed, (DistroMap{{"alpha", {true, "alpha", "Stopped", 2}},
                                {"norvak-desktop", {false, "norvak-desktop", "Stopped", 2}}}));
  EXPECT_EQ(wsl_->WithoutNorvakDesktopDistros(*listed).size(), 1u);

  // A failing command still hands back its standard output; its standard error and exit code go
  // into the error instead.
  auto [out, err] = wsl_->RunCommand(bg_, {"-d", "alpha", "-e", "sh", "-c", "echo hi; echo oops >&2; exit 3"});
  EXPECT_EQ(out, "hi\n");
  EXPECT_THAT(err.Message(), StartsWith("exit code: 3: running WSL command wsl " NORVAK_WSL_PATH " -d alpha -e sh -c"));
  EXPECT_THAT(err.Message(), HasSubstr(": oops\n: exit status 3"));
  EXPECT_EQ((*wsl_->ListDistros(bg_))["alpha"].State, "Running");

  // A missing distribution: the command line and output twice, and the sentinel.
  auto [tout, terr] = wsl_->TerminateDistro(bg_, "gamma");
  EXPECT_TRUE(base::Is(terr, ErrWSLDistroNotFound)) << terr.Message();
  const std::string line = "running WSL command wsl " NORVAK_WSL_PATH " --terminate gamma";
  // The message is wrapped twice around the sentinel, which takes the place of the exit error.
  // That is why no "exit code" prefix appears and the ExitError lookup below finds nothing.
  EXPECT_THAT(terr.Message(), StartsWith(line + ": " + tout + ": " + line + ": " + tout + ": WSL distro not found error"));
  EXPECT_EQ(base::As<base::ExitError>(terr), nullptr);
  EXPECT_TRUE(base::Is(wsl_->UnregisterDistro(bg_, "gamma"), ErrWSLDistroNotFound));

  EXPECT_FALSE(wsl_->TerminateDistro(bg_, "alpha").second);
  EXPECT_FALSE(wsl_->UnregisterDistro(bg_, "alpha"));
  // Only norvak-desktop is left; terminating alpha keeps it registered, and unregistering removes
  // it.
  EXPECT_EQ(wsl_->ListDistros(bg_)->size(), 1u);
}

TEST_F(WSLDistroTest, DisksAreAttachedOnceAndDetachedByName) {
  fs::create_directories(dir_ + "/disk");
  const std::string disk = dir_ + "/disk/norvak_data.vhdx";
  // The size is 3 MiB (3 * 1024 * 1024). This is the one disk the test creates; the other paths
  // below do not exist.
  ASSERT_FALSE(vhdx::Create(disk, 3145728));

  // This file does not exist either, yet the error is about its name, so the whitespace check
  // comes before any lookup.
  auto [o1, spaced] = wsl_->MountVhdx(bg_, dir_ + "/disk/my disk.vhdx");
  EXPECT_EQ(spaced.Message(), "invalid argument: file my disk.vhdx has whitespaces in its name");
  EXPECT_FALSE(wsl_->MountVhdx(bg_, disk).second);
  auto [o2, again] = wsl_->MountVhdx(bg_, disk);
  EXPECT_TRUE(base::Is(again, ErrWSLDiskAlreadyAttached)) << again.Message();
  auto [o3, missing] = wsl_->MountVhdx(bg_, dir_ + "/disk/other.vhdx");
  EXPECT_TRUE(base::Is(missing, ErrWSLFileNotFound)) << missing.Message();

  EXPECT_FALSE(wsl_->UnmountVhdx(bg_, disk).second);
  // The file is still on disk; a second detach reports not found because the disk is no longer
  // attached.
  auto [o4, detached] = wsl_->UnmountVhdx(bg_, disk);
  EXPECT_TRUE(base::Is(detached, ErrWSLFileNotFound)) << detached.Message();
  // A missing parent folder gets its own message but keeps the same sentinel, so callers need one
  // check for both.
  auto [o5, gone] = wsl_->UnmountVhdx(bg_, dir_ + "/nowhere/norvak_data.vhdx");
  EXPECT_EQ(gone.Message(), "could not find dir " + dir_ + "/nowhere: WSL file not found error");
  EXPECT_TRUE(base::Is(gone, ErrWSLFileNotFound));
  EXPECT_EQ(wsl_->UnmountVhdx(bg_, "").second.Message(), "invalid argument: path cannot be empty");
}

TEST_F(WSLDistroTest, AnUnansweringWslAndEndedContexts) {
  // The presence of this empty file makes the wsl command stop answering. It has to be removed
  // again before the import further down can succeed.
  std::ofstream(dir_ + "/wsl/unresponsive") << "";
  auto list = wsl_->ListDistros(bg_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), wslexec::ErrWSLNotResponding);
  // A command's error shows its standard error.
  auto [out, err] = wsl_->RunCommand(bg_, {"-d", "alpha", "-e", "true"});
  EXPECT_THAT(err.Message(), HasSubstr("-d alpha -e true: Server execution failed\r\n"));
  fs::remove(dir_ + "/wsl/unresponsive");

  ASSERT_FALSE(wsl_->ImportDistro(bg_, "alpha", dir_ + "/image.tar", dir_ + "/installs/alpha").second);
  // The limit of 300 ms runs out long before the 30 second sleep ends, so the deadline is what
  // stops the command.
  auto [ctx, cancel] = base::WithTimeout(bg_, std::chrono::milliseconds(300));
  auto [late, ended] = wsl_->RunCommand(ctx, {"-d", "alpha", "-e", "sleep", "30"});
  cancel();
  EXPECT_EQ(late, "");
  EXPECT_TRUE(base::Is(ended, base::ErrDeadlineExceeded)) << ended.Message();
  // One error serves two readers: base::Is still finds the deadline, and the NorvakDesktopError in
  // the same chain carries the recovery to offer.
  auto* desktop = base::As<errordef::NorvakDesktopError>(ended);
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->Recovery(), recovery::WslUnresponsive);

  auto [cctx, ccancel] = base::WithCancel(bg_);
  // Cancelled before the call, so the list has to fail with ErrCanceled itself, compared directly
  // and not through base::Is.
  ccancel();
  auto canceled = wsl_->ListDistros(cctx);
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error(), base::ErrCanceled);
}

TEST_F(WSLDistroTest, InstallationFoldersStartEmpty) {
  const std::string folder = dir_ + "/installs/main";
  // Nested content makes sure the folder is emptied recursively, not just of its direct files.
  fs::create_directories(folder + "/old");
  std::ofstream(folder + "/old/file") << "x";
  ASSERT_FALSE(wsl_->PrepareDistroDir(bg_, folder));
  EXPECT_TRUE(fs::is_empty(folder));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full for the owner, read and enter
  // for the group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The byte 0xff cannot occur in UTF-8, so the path has no UTF-16 form; the message shows the
  // byte escaped.
  base::Error bad = wsl_->PrepareDistroDir(bg_, dir_ + "/bad\xff");
  EXPECT_THAT(bad.Message(), StartsWith("converting \"" + dir_ + "/bad\\xff\" to UTF16"));
}

TEST_F(WSLDistroTest, RegistryLocationOfADistribution) {
  using platform::RegistryRoot;
  const std::string lxss = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss";
  // The stand-in registers its imports; a broken key before them is passed over.
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, lxss + "\\{0-broken}", "DistributionName", "x"));
  // The "./" in the folder checks that the path found in the registry comes back cleaned.
  ASSERT_FALSE(wsl_->ImportDistro(bg_, "alpha", dir_ + "/image.tar", dir_ + "/installs/./alpha").second);
  auto found = DiskLocationFromRegistry("alpha");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, dir_ + "/installs/alpha");

  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, lxss + "\\{1-win}", "DistributionName", "win"));
  // The "\\?\" prefix and the trailing "\.\" are both dropped, leaving a plain drive path.
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, lxss + "\\{1-win}", "BasePath",
                                        "\\\\?\\C:\\Users\\me\\wsl\\data\\.\\"));
  EXPECT_EQ(*DiskLocationFromRegistry("win"), "C:\\Users\\me\\wsl\\data");

  // The broken key has a name but no BasePath. Its read error does not stop the lookups above and
  // surfaces here, where no distribution matches.
  auto none = DiskLocationFromRegistry("gamma");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "no gamma distribution in the registry (errs: reading BasePath for registry key {0-broken}: "
            "The system cannot find the file specified.)");
}

}  // namespace
}  // namespace norvak::windows::wsl::wsldistro
