/*
 * Checks the version record against real files in a temporary folder that is laid out like an
 * installation. The fixture points the paths package at that folder and sets the build switch to
 * "0"; cases then write a versions file or module records and compare what Load, IsLocalBuild and
 * IsDevMode answer. Paths and the switch are state of the whole process, so the fixture resets
 * both after each case.
 */
#include "common/pkg/version/version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/version/version_testing.h"

namespace norvak::version {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each case gets its own folder as integration-test root: the installation below "app",
// the home folder at the root.
class VersionTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after the
  // call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "version-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Keeps the warning's log file inside the case's folder.
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    // The old switch is kept for TearDown. Setting "0" makes the cases read files even in a build
    // whose switch is "1".
    oldSwitch_ = testing::SetBuildSwitch("0");
    UseRoot(root_, "");
  }
  // Also runs when an assertion ended the case early, so a failed case does not pass its switch,
  // paths or DEVHOME on to the next one.
  void TearDown() override {
    testing::SetBuildSwitch(oldSwitch_);
    paths::testing::Reset();
    ::unsetenv("DEVHOME");
    // The error code overload keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Resets first because SetUp has already initialised the paths when a case calls this again.
  // Both roots are set before Init.
  void UseRoot(const fs::path& root, std::string devRoot) {
    paths::testing::Reset();
    paths::testing::SetDevelopmentRoot(std::move(devRoot));
    paths::SetIntegrationTestsRoot(root.string());
    paths::Init(paths::ModeIntegrationTests);
  }

  void WriteVersions(std::string_view json) { WriteText(root_ / "app/resources/componentsVersion.json", json); }
  void WriteModule(std::string_view name, std::string_view version) {
    WriteText(root_ / ".norvak/modules" / name / "module.json",
              std::string(R"({"Current": {"Version": ")") + std::string(version) + R"("}, "other": 1})");
  }

  fs::path root_;
  std::string oldSwitch_;
};

TEST_F(VersionTest, LoadAppliesTheProgramsVersionAndTheModules) {
  WriteVersions(R"({"gitCommit": "abc", "appVersion": "9.9.9", "buildNumber": "12345", "channel": "stable",
    "composeVersion": "2.0.0", "desktopCliVersion": "0.1.0", "profile": "production", "KindlingVersion": "k1",
    "unknown": true})");
  // Only compose gets a module record, so its 2.0.0 becomes 2.5.0 while the desktop version stays
  // at the file's 0.1.0.
  WriteModule("compose", "2.5.0");

  auto v = Load();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ((*v)->AppVersion, kAppVersion);
  EXPECT_EQ((*v)->GitCommit, "abc");
  EXPECT_EQ((*v)->BuildNumber, "12345");
  EXPECT_EQ((*v)->ComposeVersion, "2.5.0");
  EXPECT_EQ((*v)->DesktopCliVersion, "0.1.0");
  EXPECT_EQ((*v)->KindlingVersion, "k1");
  EXPECT_EQ((*v)->LinuxVersion, "");
}

// A missing or malformed versions file is no failure: the overrides still apply.
TEST_F(VersionTest, UnreadableVersionsFileGivesThePartialRecord) {
  for (std::string_view content : {"", "{\"gitCommit\": \"abc\", \"buildNumber\": 12"}) {
    SCOPED_TRACE(content);
    // Empty content writes no file and so stands for the missing one. The other text breaks off
    // inside buildNumber, which must then stay empty; gitCommit is left unchecked because it comes
    // before the break.
    if (!content.empty()) WriteVersions(content);
    WriteModule("desktop", "0.3.0");
    auto v = Load();
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ((*v)->AppVersion, kAppVersion);
    EXPECT_EQ((*v)->DesktopCliVersion, "0.3.0");
    EXPECT_EQ((*v)->BuildNumber, "");
  }
}

TEST_F(VersionTest, BrokenModuleRecordKeepsTheFilesVersion) {
  WriteVersions(R"({"composeVersion": "2.0.0"})");
  WriteText(root_ / ".norvak/modules/compose/module.json", "{not json");
  auto v = Load();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->ComposeVersion, "2.0.0");
}

TEST_F(VersionTest, LocalBuildAndDevMode) {
  struct Case {
    const char* name;
    std::string json;
    bool local, dev;
  };
  // The build number alone decides local; dev is also true for a profile that is not "production",
  // an absent one included.
  const Case cases[] = {
      {"build 1", R"({"buildNumber": "1", "profile": "production"})", true, true},
      {"build 0", R"({"buildNumber": "0", "profile": "production"})", true, true},
      {"production build", R"({"buildNumber": "12345", "profile": "production"})", false, false},
      {"beta build", R"({"buildNumber": "12345", "profile": "beta"})", false, true},
      {"no profile", R"({"buildNumber": "12345"})", false, true},
  };
  // Each pass overwrites the same file, so the cases pass only if the versions are read anew on
  // every call.
  for (const Case& c : cases) {
    WriteVersions(c.json);
    auto local = IsLocalBuild();
    auto dev = IsDevMode();
    ASSERT_TRUE(local.ok() && dev.ok()) << c.name;
    EXPECT_EQ(*local, c.local) << c.name;
    EXPECT_EQ(*dev, c.dev) << c.name;
  }
}

TEST_F(VersionTest, DevelopmentTree) {
  WriteVersions(R"({"buildNumber": "12345", "profile": "production", "gitCommit": "abc"})");
  // The build number 12345 and the production profile would make both answers false; the
  // development root alone turns them true.
  UseRoot(root_, (root_ / "src").string());

  auto none = loadIfNoDevRoot();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(IsLocalBuild().value_or(false));
  EXPECT_TRUE(IsDevMode().value_or(false));
  // Load does not ask for a development root, so it still reads the file.
  auto v = Load();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->GitCommit, "abc");
}

TEST_F(VersionTest, BuildSwitchSkipsTheFiles) {
  WriteVersions(R"({"buildNumber": "1", "profile": "production", "gitCommit": "abc"})");
  WriteModule("compose", "2.5.0");
  testing::SetBuildSwitch("1");

  auto v = Load();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->AppVersion, "1");
  EXPECT_EQ((*v)->GitCommit, "");
  EXPECT_EQ((*v)->ComposeVersion, "");
  // The fallback is the opposite of the expected answer, so an error fails the check too. The
  // file's build number "1" would give true if it were read.
  EXPECT_FALSE(IsLocalBuild().value_or(true));
  EXPECT_TRUE(IsDevMode().value_or(false));
}

// Only a versions file whose path cannot be found fails; a development tree's installation
// lies in the tree.
TEST_F(VersionTest, MissingInstallationFails) {
  const fs::path dev = root_ / "src";
  paths::testing::Reset();
  paths::testing::SetDevelopmentRoot(dev.string());
  ::setenv("DEVHOME", root_.c_str(), 1);
  paths::Init(paths::ModeHost);

  auto v = Load();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(),
            "getting version file path: " + (dev / "win/build/win/resources/componentsVersion.json").string() +
                " does not exist");

  // No new Init is needed: the path is looked up on each Load, so the file is found as soon as it
  // exists.
  WriteText(dev / "win/build/win/resources/componentsVersion.json", R"({"channel": "dev"})");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Channel, "dev");
}

TEST_F(VersionTest, LoaderCallsLoad) {
  WriteVersions(R"({"channel": "stable"})");
  // Calls through the base class, as a holder of a replaceable loader would.
  std::unique_ptr<Loader> l = std::make_unique<loader>();
  auto v = l->Load();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->Channel, "stable");
}

}  // namespace
}  // namespace norvak::version
