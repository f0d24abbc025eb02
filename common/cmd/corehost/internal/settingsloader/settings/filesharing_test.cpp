#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/store_test.h"

namespace norvak::corehost::settings {
namespace {

using ::testing::ElementsAre;
using testing::Started;
using testing::Json;

TEST(FilesharingTest, AdminPaths) {
  sysenv::SysEnv env({{"HOME", "C:\\Users\\name"}, {"TMP", "C:\\Users\\name\\AppData\\Local\\Temp"},
                      {"TEMP", "C:\\Users\\name\\AppData\\Local\\Temp"}});
  EXPECT_EQ(PrepareAdminPath(env, "$HOME\\src"), "C:/Users/name/src");
  EXPECT_EQ(PrepareAdminPath(env, "$home/src"), "C:/Users/name/src");
  EXPECT_EQ(PrepareAdminPath(env, "D:\\data"), "D:/data");
  EXPECT_EQ(PrepareAdminPath(env, "$USERPROFILE\\src"), "$USERPROFILE/src");
  EXPECT_EQ(PrepareAdminPath(env, "$TEMP"), "C:/Users/name/AppData/Local/Temp");
  EXPECT_EQ(PrepareAdminPath(env, "C:\\Users\\name\\.\\src\\..\\src\\"), "C:/Users/name/src");
  EXPECT_EQ(resolveEnvironmentVarInPath(nullptr, "$HOME"), "$HOME");
  EXPECT_EQ(resolveEnvironmentVarInPath(&env, "$"), "$");
  EXPECT_EQ(resolveEnvironmentVarInPath(&env, "$C:\\x"), "$\\C:\\x");
  EXPECT_THAT(normalizePaths({"C:\\Users\\name\\src\\", "C:/Users/name/./src", "\\\\srv\\share\\a\\..\\b"}),
              ElementsAre("C:/Users/name/src", "C:/Users/name/src", "//srv/share/b"));
}

TEST(FilesharingTest, Filter) {
  struct Case {
    std::string name;
    std::optional<Any> allowed;
    Any value;
    Any want;
  };
  const std::vector<Case> cases = {
      {"inside or equal, case-sensitive", Json(R"(["C:/work"])"),
       Json(R"(["C:\\work\\a", "C:/work", "C:/workbench", "c:/work/a", "D:/x"])"), Json(R"(["C:/work/a", "C:/work"])")},
      {"volume root admits its folders", Json(R"(["C:\\"])"), Json(R"(["C:/a/b", "D:/a"])"), Json(R"(["C:/a/b"])")},
      {"empty value unchanged", Json(R"(["C:/work"])"), Any::array(), Any::array()},
      {"empty allowed list passes the value", Any::array(), Json(R"(["C:\\x\\"])"), Json(R"(["C:\\x\\"])")},
      {"no allowed values: untouched", std::nullopt, Json(R"(["C:\\x\\"])"), Json(R"(["C:\\x\\"])")},
      {"nothing inside", Json(R"(["C:/work"])"), Json(R"(["E:/a"])"), Any::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Any> got = AllowedFilesharingDirectoriesFilter(c.allowed, c.value);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FilesharingTest, AdminListFiltersTheUsersFolders) {
  std::unique_ptr<SettingsStore> store = Started();
  ASSERT_FALSE(store->Override({{"FilesharingDirectories", Any(Json(R"(["C:\\work\\a", "E:\\b"])"))}}, "user").second);
  ASSERT_FALSE(store
                   ->Override({{"FilesharingDirectories",
                                lockable{false, Json(R"(["C:/work"])"), Json(R"(["C:/work", "D:/data"])")}}},
                              "admin-settings.json")
                   .second);
  const setting* s = store->Find("FilesharingDirectories");
  EXPECT_EQ(s->Value, Json(R"(["C:/work/a"])"));
  EXPECT_EQ(s->DefaultValue, Json(R"(["C:/work"])"));
  ASSERT_FALSE(store->Override({{"FilesharingDirectories", Any(Json(R"(["D:\\data\\x", "F:\\y"])"))}}, "user").second);
  EXPECT_EQ(s->Value, Json(R"(["D:/data/x"])"));
}

}  // namespace
}  // namespace norvak::corehost::settings
