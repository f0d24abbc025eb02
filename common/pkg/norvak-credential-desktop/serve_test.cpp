#include "common/pkg/norvak-credential-desktop/serve.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::credentialdesktop {
namespace {

// The plain file store answers as any store of the user's: the protocol's texts come from here.
class ServeTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_;
  std::shared_ptr<Helper> store_ = NewPlaintext(dir_.Join("plaintext-passwords.json"));
};

TEST_F(ServeTest, AStoredEntryIsGotListedAndErased) {
  struct Step {
    std::string verb, request, out;
    bool ok;
  } steps[] = {
      // Nothing stored yet, not even the file: not found, and an empty list.
      {"get", "https://reg.example\n", "credentials not found in native keychain", false},
      {"list", "", "{}\n", true},
      {"store", R"({"ServerURL":"https://reg.example","Username":"u","Secret":"p:q"})", "", true},
      {"get", "https://reg.example\n", "{\"ServerURL\":\"https://reg.example\",\"Username\":\"u\",\"Secret\":\"p:q\"}\n", true},
      {"list", "", "{\"https://reg.example\":\"u\"}\n", true},
      {"erase", "https://reg.example", "", true},
      {"get", "https://reg.example", "credentials not found in native keychain", false},
      // What the protocol refuses.
      {"erase", "https://never.example", "", true},
      {"get", " \n", "no credentials server URL", false},
      {"store", R"({"ServerURL":"https://reg.example","Secret":"p"})", "no credentials username", false},
      {"store", R"({"Username":"u","Secret":"p"})", "no credentials server URL", false},
      {"store", "not json", "", false},
      {"move", "", "unknown credential action move", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.verb + " " + s.request);
    Answer a = Serve(*store_, s.verb, s.request);
    EXPECT_EQ(a.ok, s.ok) << a.out;
    if (!s.out.empty() || s.ok) {
      EXPECT_EQ(a.out, s.out);
    }
  }
}

}  // namespace
}  // namespace norvak::credentialdesktop
