/*
 * Runs runInit, runApply and getDefaultPaths against real files in a temporary folder. The fixture
 * points ProgramData into that folder, so the machine-wide paths resolve inside it. The apply
 * tests lay out a source with MakeSource, pass a printer that collects lines, and then compare
 * file contents, permission bits and printed lines. The environment and the umask belong to the
 * whole process, so TearDown restores the mask and unsets the variable.
 */
#include "common/cmd/addonward/admin/admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cmd/addonward/admin/admin_testing.h"

namespace norvak::addonward::admin {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::Read;

// The temporary stream closes at the end of its statement, so the data is written out before
// chmod. Setting the bits explicitly also covers a file that existed already, where opening it
// would leave the old ones.
void Write(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

mode_t Mode(const fs::path& p) {
  // Zeroing st makes a missing file read as mode 0, which none of the expectations accepts.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // st_mode also holds the file type; 07777 keeps the permission bits together with setuid, setgid
  // and sticky, so a stray special bit fails a comparison as well.
  return st.st_mode & 07777;
}

// A working folder and a machine-wide folder of their own (ProgramData points into it), with
// the umask at 0 so that nothing but the code under test narrows a permission.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and root_ is
    // taken from it only afterwards.
    char tmpl[] = "/tmp/addonward-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    work_ = root_ / "work";
    programData_ = root_ / "ProgramData";
    machine_ = programData_ / "NorvakDesktop";
    marketplace_ = machine_ / "extension-marketplace";
    ::setenv("ProgramData", programData_.c_str(), 1);
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    ::unsetenv("ProgramData");
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Printer Lines() {
    // The line is copied into a string, since the view need not stay valid after the call. lines_
    // keeps growing over several runs until a test clears it.
    return [this](std::string_view s) { lines_.emplace_back(s); };
  }
  // A working folder as generate leaves it, with bits wider than any machine-wide file may have.
  void MakeSource() {
    // 0666 here and the fully open folder below differ from the 0644 and 0755 expected after
    // installing, so a copy that kept the source's bits would fail.
    Write(work_ / "admin-settings.json", std::string(kDefaultAdminSettings), 0666);
    Write(work_ / "extension-marketplace/marketplace.json", R"({"extensions": ["org/ext"]})", 0666);
    Write(work_ / "extension-marketplace/org_ext/metadata.json", "{}", 0666);
    fs::permissions(work_ / "extension-marketplace/org_ext", fs::perms::all);
  }

  fs::path root_, work_, programData_, machine_, marketplace_;
  std::vector<std::string> lines_;
  mode_t oldMask_ = 0;
};

TEST_F(AdminTest, InitWritesTheStartingFilesOnceAndKeepsEdits) {
  // Two levels are missing, so the modes checked below cover the parent folder as well as the last
  // one.
  const fs::path out = work_ / "new/folder";
  ASSERT_FALSE(runInit(out.string(), Lines()));
  // The literal length catches an edit to the default text, which the comparison with the same
  // constant below cannot.
  EXPECT_EQ(283u, Read(out / "admin-settings.json").size());
  EXPECT_EQ(kDefaultAdminSettings, Read(out / "admin-settings.json"));
  EXPECT_EQ(kDefaultExtensionsList, Read(out / "extensions.txt"));
  EXPECT_FALSE(std::string(kDefaultExtensionsList).ends_with("\n"));
  EXPECT_EQ(0644u, Mode(out / "admin-settings.json"));
  EXPECT_EQ(0644u, Mode(out / "extensions.txt"));
  EXPECT_EQ(0755u, Mode(out));
  EXPECT_EQ(0755u, Mode(out.parent_path()));
  EXPECT_THAT(lines_, ElementsAre((out / "admin-settings.json").string() + " file created.",
                                  (out / "extensions.txt").string() + " file created."));

  // Only the list is edited, yet both files must be reported as existing and the edit must survive
  // the second run.
  Write(out / "extensions.txt", "myorg/ext\n");
  lines_.clear();
  ASSERT_FALSE(runInit(out.string(), Lines()));
  EXPECT_EQ("myorg/ext\n", Read(out / "extensions.txt"));
  EXPECT_THAT(lines_, ElementsAre((out / "admin-settings.json").string() + " file already exists.",
                                  (out / "extensions.txt").string() + " file already exists."));
}

TEST_F(AdminTest, ApplyInstallsReadableByAllWritableByNoneElse) {
  MakeSource();
  // Whatever a link leads to must not become part of the machine-wide marketplace.
  Write(root_ / "elsewhere/secret", "not for the marketplace", 0600);
  // One link to a file inside an extension folder and one to a folder at the top level, so both
  // depths of the copy meet a link.
  fs::create_symlink(root_ / "elsewhere/secret", work_ / "extension-marketplace/org_ext/icon.png");
  fs::create_directory_symlink(root_ / "elsewhere", work_ / "extension-marketplace/linked");
  // An earlier installation: same paths are replaced, others stay.
  Write(marketplace_ / "marketplace.json", "old");
  // The source has no such path; its survival shows that copying merges and does not clear the
  // destination first.
  Write(marketplace_ / "other_ext/metadata.json", "kept");

  ASSERT_FALSE(runApply(work_.string(), Lines()));
  EXPECT_EQ(kDefaultAdminSettings, Read(machine_ / "admin-settings.json"));
  EXPECT_EQ(R"({"extensions": ["org/ext"]})", Read(marketplace_ / "marketplace.json"));
  EXPECT_EQ("kept", Read(marketplace_ / "other_ext/metadata.json"));
  for (const auto& f : {machine_ / "admin-settings.json", marketplace_ / "marketplace.json",
                        marketplace_ / "org_ext/metadata.json"}) {
    EXPECT_EQ(0644u, Mode(f)) << f;
  }
  // With the umask at 0 the earlier installation's marketplace folder was created as 0777, so its
  // 0755 here comes from copyTree's chmod.
  for (const auto& d : {marketplace_, marketplace_ / "org_ext"}) {
    EXPECT_EQ(0755u, Mode(d)) << d;
  }
  // exists on the plain path would follow a link and call a dangling one missing; symlink_status
  // sees the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marketplace_ / "org_ext/icon.png")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(marketplace_ / "linked")));
  // Directory order is unspecified, so the link line is searched for, while the two closing lines
  // have fixed places at the end.
  EXPECT_THAT(lines_, Contains(HasSubstr("icon.png is a symbolic link; not copied.")));
  EXPECT_EQ("Private marketplace applied to Norvak Desktop.", lines_.at(lines_.size() - 2));
  EXPECT_EQ("Remember to quit and start Norvak Desktop and sign in to see the applied changes.", lines_.back());
}

TEST_F(AdminTest, ApplyNeverReplacesAnInstalledPolicy) {
  struct Case {
    const char* name;
    std::string installed;
    std::string line;
  } cases[] = {
      {"same but for blanks", "\n  " + std::string(kDefaultAdminSettings) + "\n\n", " file unchanged."},
      {"different", R"({"configurationFileVersion": 2})", "; please manually merge any changes if needed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round installed, so the marketplace file checked at the end comes
    // from this round.
    fs::remove_all(programData_);
    lines_.clear();
    MakeSource();
    Write(machine_ / "admin-settings.json", c.installed);
    ASSERT_FALSE(runApply(work_.string(), Lines()));
    EXPECT_EQ(c.installed, Read(machine_ / "admin-settings.json"));
    // The verdict on the policy is printed before the marketplace is copied, hence the first line.
    EXPECT_THAT(lines_.front(), HasSubstr(c.line));
    EXPECT_TRUE(fs::exists(marketplace_ / "org_ext/metadata.json"));
  }
}

TEST_F(AdminTest, ApplyRefusesAMissingPolicyAndLinkedDestinations) {
  MakeSource();
  fs::remove(work_ / "admin-settings.json");
  // True stands for an error. The policy is read before a folder is made, so machine_ must still
  // be missing afterwards.
  EXPECT_TRUE(runApply(work_.string(), Lines()));
  EXPECT_FALSE(fs::exists(machine_));
  // runApply installs the text without parsing it, so two braces are enough for a policy.
  Write(work_ / "admin-settings.json", "{}");
  ASSERT_FALSE(runApply(work_.string(), Lines()));
  EXPECT_EQ(0755u, Mode(machine_));
  fs::remove_all(programData_);

  // A machine-wide marketplace that is a link elsewhere is not written through.
  MakeSource();
  fs::create_directories(root_ / "target");
  fs::create_directories(machine_);
  // machine_ is a real folder and only marketplace_ is a link, so the refusal comes from copyTree,
  // after the policy has been installed.
  fs::create_directory_symlink(root_ / "target", marketplace_);
  auto err = runApply(work_.string(), Lines());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("symbolic link"));
  EXPECT_TRUE(fs::is_empty(root_ / "target"));
}

TEST_F(AdminTest, MachineWideFolderIsUnderProgramData) {
  EXPECT_EQ((programData_ / "NorvakDesktop").string(), getDefaultPaths().first);
  EXPECT_EQ(marketplace_.string(), getDefaultPaths().second);
  // Unset, the known-folders stand-in answers for it, as it does for corehost.
  ::setenv("NORVAK_FOLDERS_ROOT", root_.c_str(), 1);
  ::unsetenv("ProgramData");
  EXPECT_THAT(getDefaultPaths().first, ::testing::StartsWith(root_.string() + "/"));
  ::unsetenv("NORVAK_FOLDERS_ROOT");
  ::setenv("ProgramData", "", 1);
  // The expected value is joined with fs::path too, so the separator before the last part is the
  // platform's own.
  EXPECT_EQ((fs::path("C:\\ProgramData") / "NorvakDesktop").string(), getDefaultPaths().first);
}

}  // namespace
}  // namespace norvak::addonward::admin
