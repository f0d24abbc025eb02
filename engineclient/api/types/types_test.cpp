/*
 * Pins the exact JSON of the version report and the tolerant reading of the error body. The
 * version cases are written, read back and written again, so a field lost in either direction
 * changes the final text.
 */
#include "engineclient/api/types/types.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace norvak::engineclient::api::types {
namespace {

TEST(Version, JSONForm) {
  struct Case {
    const char* name;
    Version v;
    std::string want;
  };
  // GitCommit is left unset on purpose of the comparison: having no omitempty, it must still
  // appear as an empty text.
  Version full;
  full.Platform.Name = "Engine";
  full.Components = {{"Engine", "1.0", {{"GitCommit", "abc"}}}};
  full.Version = "1.0";
  full.APIVersion = "1.48";
  full.MinAPIVersion = "1.24";
  full.Os = "linux";
  full.Arch = "amd64";
  full.KernelVersion = "6.1";
  full.Experimental = true;
  full.BuildTime = "today";
  const Case cases[] = {
      {"empty keeps the platform object", Version{},
       R"({"Platform":{"Name":""},"Version":"","ApiVersion":"","GitCommit":"","Os":"","Arch":""})"},
      {"full", full,
       R"({"Platform":{"Name":"Engine"},"Components":[{"Name":"Engine","Version":"1.0","Details":{"GitCommit":"abc"}}],)"
       R"("Version":"1.0","ApiVersion":"1.48","MinAPIVersion":"1.24","GitCommit":"","Os":"linux","Arch":"amd64",)"
       R"("KernelVersion":"6.1","Experimental":true,"BuildTime":"today"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto text = base::json::Marshal(tc.v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, tc.want);
    Version back;
    // Unmarshal returns an error that tests true when set, so false means success.
    ASSERT_FALSE(base::json::Unmarshal(*text, back));
    EXPECT_EQ(*base::json::Marshal(back), tc.want);
  }
}

TEST(ErrorResponse, ReadsTheMessageKeyLeniently) {
  ErrorResponse er;
  // The key matches whatever its case, and the unknown "cause" is skipped; writing uses the tag's
  // lower-case form.
  ASSERT_FALSE(base::json::Unmarshal(R"({"MESSAGE":"boom","cause":"x"})", er));
  EXPECT_EQ(er.Message, "boom");
  EXPECT_EQ(*base::json::Marshal(er), R"({"message":"boom"})");
}

}  // namespace
}  // namespace norvak::engineclient::api::types
