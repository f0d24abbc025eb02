/*
 * Checks what the manager returns against the exact bytes it leaves in the file. The fixture
 * points the configuration variable at a file in a temporary folder, and the tests then alternate
 * manager calls with direct reads and writes of that file.
 */
#include "askmate/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/env_testing.h"

namespace norvak::askmate::config {
namespace {

class FeatureFile : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("NORVAK_AI_CONFIG_FILE", path_); }
  std::string content() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Creates no folder, so a test that writes before its first manager call must make the folder
  // itself.
  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  platform::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::string path_ = dir_.Join("quillon/config.json");
  platform::testing::ScopedEnv env_;
};

TEST_F(FeatureFile, AFirstRunWritesAnEmptyObjectAndTheNextGivesItAVersion) {
  Manager m;
  auto first = m.GetConfig();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Version, "1");
  EXPECT_TRUE(first->GetFeature("developer"));
  // The caller already has version 1 in hand while the file still holds only the empty object.
  EXPECT_EQ(content(), "{}");
  // This second load finds no version, fills it in and saves.
  ASSERT_TRUE(m.GetConfig().ok());
  EXPECT_EQ(content(), R"({"version":"1","features":[{"name":"developer","enabled":true}]})");
}

TEST_F(FeatureFile, SetFeatureChangesTheFirstOfItsNameOrAppendsOne) {
  std::filesystem::create_directories(dir_.Join("quillon"));
  put(R"({"features":[{"name":"developer","enabled":false}]})");
  Manager m;
  auto c = m.GetConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(content(),
            R"({"version":"1","features":[{"name":"developer","enabled":false},{"name":"developer","enabled":true}]})");
  // The added entry comes second, so the user's own false still decides.
  EXPECT_FALSE(c->GetFeature("developer"));
  EXPECT_TRUE(c->GetFeature("norvak"));
  // SetFeature returns an error, so false means success.
  ASSERT_FALSE(m.SetFeature("kubernetes", true));
  ASSERT_FALSE(m.SetFeature("developer", true));
  // Only the first "developer" entry was set to true here; the second already was. The new name
  // went to the end.
  EXPECT_EQ(content(), R"({"version":"1","features":[{"name":"developer","enabled":true},{"name":"developer","enabled":true},{"name":"kubernetes","enabled":true}]})");
  put("{not json");
  auto bad = m.GetConfig();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal config: ")) << bad.error().Message();
  EXPECT_TRUE(m.SetFeature("x", true)) << "a broken file is not overwritten";
  EXPECT_EQ(content(), "{not json");
}

}  // namespace
}  // namespace norvak::askmate::config
