#include "common/pkg/diagkit/gather/id.h"

#include <gtest/gtest.h>

namespace norvak::diagkit::gather {
namespace {

TEST(ParseID, Table) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    std::string in;
    std::string want;  // String(), or "" for the format error
  };
  const std::vector<Case> cases = {
      {upper + "/20240229120000", upper + "/20240229120000"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e/20240229120000", upper + "/20240229120000"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}/20240229120000", upper + "/20240229120000"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e/19991231235959", upper + "/19991231235959"},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e/19991231235959", upper + "/19991231235959"},
      {"0f8fad5bd9cb469fa16570867728950e/20240229120000", upper + "/20240229120000"},
      {upper + "/20230229120000", ""},  // not a leap year
      {upper + "/20241301120000", ""},
      {upper + "/20240229240000", ""},
      {upper + "/2024022912000", ""},
      {upper + "/202402291200000", ""},
      {upper + "/2024022912000x", ""},
      {upper + "/20240229120000/x", ""},  // everything after the first slash is the date
      {upper + "/", ""},
      {upper, ""},
      {"", ""},
      {"/20240229120000", ""},
      {"0f8fad5b_d9cb-469f-a165-70867728950e/20240229120000", ""},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e/20240229120000", ""},
      {"0g8fad5b-d9cb-469f-a165-70867728950e/20240229120000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto id = ParseID(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Message(), "\"" + c.in + "\" does not match <UUID>/YYYYMMDDhhmmss format");
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(id->String(), c.want);
    EXPECT_EQ(id->UUID(), upper);
    EXPECT_EQ(id->Date(), c.in.substr(c.in.rfind('/') + 1));
  }
}

TEST(NewID, IsAVersion4UUIDAndTheLocalTime) {
  const std::string before = IDTimestamp(false);
  ID id = NewID();
  const std::string after = IDTimestamp(false);
  EXPECT_GE(id.Date(), before);
  EXPECT_LE(id.Date(), after);
  const std::string u = id.UUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos);
  auto back = ParseID(id.String());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->String(), id.String());
  EXPECT_NE(NewID().UUID(), u);
}

}  // namespace
}  // namespace norvak::diagkit::gather
