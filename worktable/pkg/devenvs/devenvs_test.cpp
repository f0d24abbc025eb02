/*
 * Checks how a development environment's record is made, written to and read from JSON, and turned
 * into the folders, mounts and volume names its containers use. The record's fields decide these:
 * a host folder gives a bind mount, and without one the code lies in a volume named after the
 * environment, with a repository folder below the working folder. Each test builds its own records
 * and shares none with the others. The compose file test also creates real files in a temporary
 * folder.
 */
#include "worktable/pkg/devenvs/devenvs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "platform/env_testing.h"
#include "worktable/client/stringid/stringid.h"

namespace norvak::worktable::devenvs {
namespace {

TEST(DevEnvTest, NewRecordsCarryAFreshIDTheSafeNameAndTheLabel) {
  DevEnv env = NewEnv("  My App ", "git");
  EXPECT_FALSE(stringid::ValidateID(env.ID.value));
  // The outer blanks go, letters become lower case and the inner blank becomes an underscore.
  EXPECT_EQ(env.Name, "my_app");
  EXPECT_EQ(env.Source, "git");
  EXPECT_EQ(env.Labels, std::vector<std::string>{"com.norvak.devenvironments=true"});
  // The date and time take 19 characters; the zone adds one for Z or six for an offset such as
  // +01:30, so 20 or 25 in all.
  EXPECT_EQ(env.CreationDate.size(), std::string("2006-01-02T15:04:05").size() + (env.CreationDate.back() == 'Z' ? 1 : 6))
      << env.CreationDate;
  EXPECT_NE(NewEnv("x", "fs").ID, env.ID);
}

TEST(DevEnvTest, IdentifiersCompareInTheirNormalForm) {
  EXPECT_EQ(ID{" ABC "}.String(), ID{"abc"}.String());
}

TEST(DevEnvTest, KeysAreTheStoresAndEmptyFolderAndOriginAreLeftOut) {
  DevEnv env;
  env.ID.value = "abc";
  env.Name = "demo";
  env.State = {"running", "running"};
  env.Labels = {"a=1"};
  auto json = base::json::Marshal(env);
  ASSERT_TRUE(json) << json.error().Message();
  // Only the host folder and the origin vanish when empty; other empty strings, such as source and
  // repository, are still written as "".
  EXPECT_EQ(*json,
            R"({"id":"abc","name":"demo","state":{"status":"running","reason":"running"},"source":"",)"
            R"("repository":"","labels":["a=1"],"workingDir":"","CreationDate":"","CloningDate":"","subDirectory":""})");
  DevEnv back;
  // Reading is more lenient than writing: "ID" fills the field written as "id", and the unknown
  // key "extra" is no error.
  ASSERT_FALSE(base::json::Unmarshal(R"({"ID":"x","origin":"single","hostDir":"/h","extra":1})", back));
  EXPECT_EQ(back.ID.value, "x");
  EXPECT_EQ(back.LegacyType, "single");
  EXPECT_EQ(back.HostDir, "/h");
}

TEST(DevEnvTest, AHostFolderIsBoundAndTheProjectLiesInItsSubFolder) {
  DevEnv env;
  env.Name = "app";
  env.HostDir = "/src/app";
  env.SubDirectory = "web/api";
  EXPECT_EQ(*env.ProjectPathHost(), "/src/app/web/api");
  EXPECT_EQ(env.ProjectPathContainer(), "/com.norvak.devenvironments.code/web/api");
  // The mount covers the whole host folder, not just web/api; the sub folder only moves the
  // project path within it.
  auto m = env.SourceMount();
  EXPECT_EQ(m.Type, "bind");
  EXPECT_EQ(m.Source, "/src/app");
  EXPECT_EQ(m.Target, "/com.norvak.devenvironments.code");
  EXPECT_FALSE(m.ReadOnly);
  EXPECT_TRUE(env.IsLocal());
}

TEST(DevEnvTest, WithoutAHostFolderTheCodeIsInTheVolumeAndTheRepositoryFolder) {
  DevEnv env;
  env.Name = "demo";
  EXPECT_EQ(env.VolumeName(), "volume-demo");
  EXPECT_EQ(env.IDEVolume(), "vsCodeServerVolume-demo");
  EXPECT_EQ(env.SourceMount().Type, "volume");
  EXPECT_EQ(env.SourceMount().Source, "volume-demo");
  EXPECT_EQ(env.ProjectPathContainer(), "/com.norvak.devenvironments.code");
  // The broken invariant is an error, not a path beneath the current folder.
  EXPECT_EQ(env.ProjectPathHost().error().Message(), "DevEnv.WorkingDir not set");
  EXPECT_EQ(env.WorkComposeFilePath().error().Message(), "DevEnv.WorkingDir not set");
  env.WorkingDir = "/store/demo";
  EXPECT_EQ(*env.ProjectPathHost(), "/store/demo/repository");
  EXPECT_EQ(*env.ProjectComposeFilePath(), "/store/demo/repository/compose-dev.yaml");
  EXPECT_EQ(*env.WorkComposeFilePath(), "/store/demo/compose-dev.yaml");
}

TEST(DevEnvTest, ASubFolderFromAnAddressNeverLeadsOutOfTheRepository) {
  DevEnv env;
  env.HostDir = "/src/app";
  for (const char* sub : {"../../etc", "/etc", "a/../../../etc"}) {
    env.SubDirectory = sub;
    EXPECT_TRUE(base::HasPrefix(*env.ProjectPathHost(), "/src/app")) << sub << " " << *env.ProjectPathHost();
    EXPECT_TRUE(base::HasPrefix(env.ProjectPathContainer(), "/com.norvak.devenvironments.code")) << sub;
  }
  // The leading ".." steps are dropped as if /src/app were the root, which leaves "etc" beneath
  // it.
  env.SubDirectory = "../../etc";
  EXPECT_EQ(*env.ProjectPathHost(), "/src/app/etc");
}

TEST(DevEnvTest, ComposeFilesTakeTheFirstOfEachKindThatExists) {
  platform::testing::TempDir dir;
  DevEnv env;
  env.HostDir = dir.path();
  auto files = env.ComposeFiles();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  // compose.yml and norvak-compose.yaml are of one kind, so only the first is listed;
  // compose-dev.yaml is of another and is listed too.
  for (const char* name : {"compose.yml", "norvak-compose.yaml", "compose-dev.yaml"}) std::ofstream(dir.Join(name)) << "x";
  files = env.ComposeFiles();
  EXPECT_EQ(*files, (std::vector<std::string>{dir.Join("compose.yml"), dir.Join("compose-dev.yaml")}));
  // An override file is a further kind, and the list grows from two to three.
  std::ofstream(dir.Join("norvak-compose.override.yaml")) << "x";
  EXPECT_EQ(env.ComposeFiles()->size(), 3u);
}

TEST(DevEnvTest, LabelsBecomeAMapSplitAtTheFirstEquals) {
  // The later "a" replaces "1=2" with "3", and a label without an equals sign gets an empty value.
  auto m = SliceToLabelMap({"a=1=2", "b", "a=3"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", ""}}));
  EXPECT_EQ(SliceToLabelMap({"a=1=2", "b"}), (std::map<std::string, std::string>{{"a", "1=2"}, {"b", ""}}));
}

TEST(DevEnvTest, DatesKeepTheirZone) {
  EXPECT_EQ(FormatRFC3339InZone(0, 0), "1970-01-01T00:00:00Z");
  // The offset is in seconds east of UTC: 5400 is one hour and thirty minutes. The instant stays
  // the same, so a negative offset can show the day before.
  EXPECT_EQ(FormatRFC3339InZone(0, 3600 + 1800), "1970-01-01T01:30:00+01:30");
  EXPECT_EQ(FormatRFC3339InZone(0, -7200), "1969-12-31T22:00:00-02:00");
  EXPECT_EQ(BaseImages().at("C"), BaseImages().at("Go"));
  EXPECT_EQ(BaseImages().size(), 5u);
}

}  // namespace
}  // namespace norvak::worktable::devenvs
