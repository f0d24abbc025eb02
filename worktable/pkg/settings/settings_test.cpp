/*
 * Runs the store against temporary folders and compares both what Load returns and the exact bytes
 * on disk. One test follows a folder from its creation through a save, with the access modes; the
 * other feeds one store a series of hand-written files.
 */
#include "worktable/pkg/settings/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "platform/env_testing.h"

namespace norvak::worktable::settings {
namespace {

TEST(SettingsTest, TheFirstLoadCreatesTheFileAndASaveReplacesIt) {
  platform::testing::TempDir dir;
  // The folder "envs" does not exist yet, so the load has to create it as well as the file.
  auto s = NewSettings({WithPath(dir.Join("envs"))});
  ASSERT_TRUE(s.ok());
  auto first = (*s)->Load();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, Settings{});
  EXPECT_EQ(*base::ReadFile(dir.Join("envs/config.json")), "{}");
  ASSERT_FALSE((*s)->Save({"vscode"}));
  EXPECT_EQ(*base::ReadFile(dir.Join("envs/config.json")), R"({"preferredIDE":"vscode"})");
  EXPECT_EQ((*s)->Load()->PreferredIDE, "vscode");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("envs/config.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("envs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SettingsTest, FilesAreReadAsTheyAreAndABrokenOneIsKept) {
  platform::testing::TempDir dir;
  auto s = NewSettings({WithPath(dir.path())});
  ASSERT_TRUE(s.ok());
  // Null and an empty object give the default, an unknown key is ignored and a key matches
  // whatever its case. An array and a cut-off object fail.
  struct {
    const char* file;
    bool ok;
    const char* ide;
  } cases[] = {
      {"null", true, ""},
      {"{}", true, ""},
      {R"({"preferredIDE":"code-insiders","other":1})", true, "code-insiders"},
      {R"({"PREFERREDIDE":"x"})", true, "x"},
      {"[]", false, ""},
      {"{", false, ""},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.Join("config.json"), std::ios::trunc) << c.file;
    auto got = (*s)->Load();
    ASSERT_EQ(got.ok(), c.ok) << c.file;
    if (got.ok()) EXPECT_EQ(got->PreferredIDE, c.ide) << c.file;
    EXPECT_EQ(*base::ReadFile(dir.Join("config.json")), c.file);  // a load never rewrites it
  }
  // The next save drops keys it does not know.
  ASSERT_FALSE((*s)->Save({"vscode"}));
  EXPECT_EQ(*base::ReadFile(dir.Join("config.json")), R"({"preferredIDE":"vscode"})");
}

}  // namespace
}  // namespace norvak::worktable::settings
