/*
 * Tests label parsing, the JSON keys of the secret records and the name check. Label parsing is
 * judged both by the map it returns and by the warning it logs.
 */
#include "common/pkg/backend/secrets/secrets.h"

#include <gtest/gtest.h>

#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::backend::secrets {
namespace {

TEST(SecretMapFromLabels, KeepsGoodLabelsAndWarnsAboutBadOnes) {
  auto& log = ipc::testing::CapturedLog::Get();
  // Earlier messages are dropped so that the count of one below belongs to this call.
  log.Clear();
  auto got = SecretMapFromLabels({{"x-secret:db", "/run/secrets/db"},
                                  {"x-secret:bad", "relative/path"},
                                  {"com.example.other", "/x"},
                                  {"x-secret:", "/p"},
                                  {"x-secret:win", "/a\\b"}});
  // The bare prefix yields an empty name, which the label parser keeps although CheckName refuses
  // it.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"db", "/run/secrets/db"}, {"", "/p"}, {"win", "/a/b"}}));
  EXPECT_EQ(log.Matching({"parsing x-secret label: relative/path is not an absolute path"}).size(), 1u);
}

TEST(SecretRecords, JSONKeys) {
  EXPECT_EQ(*base::json::Marshal(Policy{{}, "p"}), R"({"name":"p"})");
  EXPECT_EQ(*base::json::Marshal(Secret{"s", {}, "v"}), R"({"name":"s","value":"v"})");
  // Policies has no omitempty in StoredSecret, so an empty list is written as [], unlike in
  // Secret.
  EXPECT_EQ(*base::json::Marshal(StoredSecret{"s", {}}), R"({"name":"s","policies":[]})");
}

TEST(SecretName, OnlyOnePlainComponentIsAName) {
  for (std::string_view ok : {"token", "db.password", "a..b", "UPPER"}) EXPECT_FALSE(CheckName(ok)) << ok;
  // The explicit length of 3 keeps the NUL inside the view; built from the literal alone, it would
  // end at "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/abs"), std::string_view("a\0b", 3)}) {
    EXPECT_TRUE(CheckName(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvak::backend::secrets
