#include "common/pkg/norvak-credential-desktop/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env_testing.h"

namespace norvak::credentialdesktop {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the data is in the file before the
// next line reads it.
void writeFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

TEST(Settings, TheHelperNameComesFromTheSettingsFile) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("settings-store.json");
  struct Case {
    const char* file;  // nullptr: no file
    std::string want;
  } cases[] = {
      {nullptr, "norvak-credential-wincred.exe"},
      {R"({"CredentialHelper":"plaintext","other":1})", "plaintext"},
      {R"({"credentialhelper":"norvak-credential-pass"})", "norvak-credential-pass"},
      {R"({"CredentialHelper":"Plaintext"})", "Plaintext"},  // a program name, not the plain file
      {"{not json", "norvak-credential-wincred.exe"},
      {R"({"CredentialHelper":7})", "norvak-credential-wincred.exe"},
  };
  for (const auto& c : cases) {
    // Each case starts without a file; removing one that does not exist is no error.
    std::filesystem::remove(path);
    if (c.file) writeFile(path, c.file);
    EXPECT_EQ(loadSettings(path), c.want) << (c.file ? c.file : "no file");
  }
}

// The members are initialised in this order, and each needs the one before it.
class Plaintext : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_;
  // The folder "sub" does not exist at first. Tests that prepare a file create it; the concurrent
  // one leaves that to the store.
  std::string path_ = dir_.Join("sub/plaintext-passwords.json");
  std::shared_ptr<Helper> store_ = NewPlaintext(path_);
};

TEST_F(Plaintext, AMissingFileFailsGetAndListsNothing) {
  auto got = store_->Get("https://registry.example/");
  ASSERT_FALSE(got.ok());
  // The caller can still tell a missing file from a broken one, as Get passes the original error
  // on.
  EXPECT_TRUE(base::IsNotExist(got.error())) << got.error().Message();
  auto listed = store_->List();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
}

TEST_F(Plaintext, EntriesRoundTripAndDeletingLeavesAnEmptyMember) {
  writeFile(dir_.Join("x"), "");
  std::filesystem::create_directories(dir_.Join("sub"));
  // The extra member shows later whether rewriting keeps what the store does not manage.
  writeFile(path_, R"({"other":{"keep":true},"auths":{}})");
  // The colons in the secret check that the split happens at the first one.
  ASSERT_FALSE(store_->Add({"https://a.example/", "me", "pa:ss:word"}));
  ASSERT_FALSE(store_->Add({"https://b.example/", "you", "secret"}));
  auto got = store_->Get("https://a.example/");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Username, "me");
  EXPECT_EQ(got->Secret, "pa:ss:word");

  ASSERT_FALSE(store_->Delete("https://a.example/"));
  // Succeeds without a trace: the file compared below has no member for this URL.
  ASSERT_FALSE(store_->Delete("https://unknown.example/"));
  got = store_->Get("https://a.example/");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "No stored credential for https://a.example/");
  auto listed = store_->List();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::map<std::string, std::string>{{"https://b.example/", "you"}}));

  // Sorted members, two blanks, a final line feed; the other member survived; owner only.
  EXPECT_EQ(readFile(path_),
            "{\n  \"auths\": {\n    \"https://a.example/\": {},\n    \"https://b.example/\": {\n      \"auth\": \"eW91OnNlY3JldA\"\n"
            "    }\n  },\n  \"other\": {\n    \"keep\": true\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. The file was first made by writeFile with the default mode,
  // so the store itself must have narrowed it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Plaintext, UnusableEntriesFailToDecodeAndAreLeftOutOfTheListing) {
  std::filesystem::create_directories(dir_.Join("sub"));
  // "bWU6eA==" is "me:x" with padding; "bm9jb2xvbg" is "nocolon".
  writeFile(path_, R"({"auths":{"padded":{"auth":"bWU6eA=="},"nocolon":{"auth":"bm9jb2xvbg"},"good":{"auth":"bWU6eA"}}})");
  // Byte 6 is the position of the first "=" in the eight characters.
  EXPECT_EQ(store_->Get("padded").error().Message(), "illegal base64 data at input byte 6");
  EXPECT_EQ(store_->Get("nocolon").error().Message(), "no stored credentials");
  auto listed = store_->List();
  ASSERT_TRUE(listed.ok());
  // Both broken entries fail their own Get but do not fail the listing.
  EXPECT_EQ(*listed, (std::map<std::string, std::string>{{"good", "me"}}));
}

TEST_F(Plaintext, ACorruptFileIsNeitherReadNorOverwritten) {
  std::filesystem::create_directories(dir_.Join("sub"));
  writeFile(path_, R"({"auths":{"a":{"auth":"bWU6eA"}})");  // cut short
  // The entry itself is complete, but the missing last brace makes the whole file unreadable.
  EXPECT_TRUE(store_->Get("a").error().Message().starts_with("parsing JSON: ")) << store_->Get("a").error().Message();
  // Add and Delete have to read before they write, so both fail with the file untouched, as the
  // comparison below shows.
  EXPECT_TRUE(store_->Add({"b", "u", "s"}));
  EXPECT_TRUE(store_->Delete("a"));
  EXPECT_EQ(readFile(path_), R"({"auths":{"a":{"auth":"bWU6eA"}})");
}

TEST_F(Plaintext, ConcurrentAddsFromSeveralStoresLoseNoEntry) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([this, t] {
      // A store for each thread, so that a lock inside the store object would not be enough; just
      // one shared by the process keeps the updates apart.
      auto store = NewPlaintext(path_);
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(store->Add({"s" + std::to_string(t) + "-" + std::to_string(i), "u", "p"}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto listed = store_->List();
  ASSERT_TRUE(listed.ok());
  // The names run from "s0-0" to "s3-9", 40 different ones; an update overwritten by another
  // thread would leave fewer.
  EXPECT_EQ(listed->size(), size_t(kThreads * kEach));
}

// The cached helper over the credential-helper stand-in, counting the stand-in's runs.
class CachedHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("NORVAK_CREDENTIAL_STORE", dir_.Join("credentials.json"));
    env_.Unset("NORVAK_CREDENTIAL_FAIL");
    store_ = NewCachedHelper(cli::credentialhelper::NewShellProgramFunc(NORVAK_CREDENTIAL_STANDIN));
  }
  // The verbs run since the last call.
  std::vector<std::string> Runs() {
    std::vector<std::string> verbs;
    // When nothing has run since the last call there is no log, and the result is empty.
    std::ifstream in(dir_.Join("calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto v = line.find("\"Verb\":\"");
      // 8 is the length of the searched text, so the verb starts at v + 8 and ends before the next
      // quote. Each line must hold the text, as a miss is not checked for.
      verbs.push_back(line.substr(v + 8, line.find('"', v + 8) - v - 8));
    }
    // Removing the log makes the next call start from nothing.
    std::filesystem::remove(dir_.Join("calls.jsonl"));
    return verbs;
  }
  // Applies to every verb from here on, lookups and stores alike.
  void Fail(const std::string& text) { env_.Set("NORVAK_CREDENTIAL_FAIL", text); }
  void Heal() { env_.Unset("NORVAK_CREDENTIAL_FAIL"); }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<Helper> store_;
};

using V = std::vector<std::string>;

TEST_F(CachedHelper, AddAndDeleteRunOnlyWhatChangesTheStore) {
  ASSERT_FALSE(store_->Add({"https://r.example/", "me", "s1"}));
  // Add asks the helper for the current entry before it stores.
  EXPECT_EQ(Runs(), (V{"get", "store"}));
  ASSERT_FALSE(store_->Add({"https://r.example/", "me", "s1"}));  // equal: no store
  // The cache already holds this entry, yet the lookup runs: Add compares with what the helper
  // has, not with what is remembered.
  EXPECT_EQ(Runs(), (V{"get"}));
  ASSERT_FALSE(store_->Delete("https://unknown.example/"));  // unknown: no erase
  EXPECT_EQ(Runs(), (V{"get"}));
  ASSERT_FALSE(store_->Delete("https://r.example/"));
  EXPECT_EQ(Runs(), (V{"get", "erase"}));

  Fail("gpg: decryption failed: No secret key");
  auto add = store_->Add({"https://r.example/", "me", "s2"});
  EXPECT_TRUE(add);  // the stand-in fails its store too
  EXPECT_EQ(Runs(), (V{"get", "store"}));  // the decryption failure did not stop the store
  Fail("helper broken");
  EXPECT_TRUE(store_->Add({"https://r.example/", "me", "s2"}));
  EXPECT_EQ(Runs(), (V{"get"}));  // any other failure does
}

TEST_F(CachedHelper, AFailedLookupIsRememberedUntilBypassedOrMissingFromAListing) {
  auto first = store_->Get("https://r.example/");
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(cli::credentialhelper::IsErrCredentialsNotFound(first.error())) << first.error().Message();
  EXPECT_FALSE(store_->Get("https://r.example/").ok());
  EXPECT_EQ(Runs(), (V{"get"}));  // the second answer came from the cache

  // Another program stores the entry: only a bypassing read sees it.
  auto other = NewCachedHelper(cli::credentialhelper::NewShellProgramFunc(NORVAK_CREDENTIAL_STANDIN));
  // This store has a cache of its own, so the failure remembered in store_ is not touched.
  ASSERT_FALSE(other->Add({"https://r.example/", "me", "s"}));
  (void)Runs();
  EXPECT_FALSE(store_->Get("https://r.example/").ok());
  EXPECT_EQ(Runs(), V{});
  // The cast to a reference throws if the store cannot be asked past its cache, which fails the
  // test here.
  auto bypassed = dynamic_cast<CacheBypassingHelper&>(*store_).GetBypassCache("https://r.example/");
  ASSERT_TRUE(bypassed.ok()) << bypassed.error().Message();
  EXPECT_EQ(bypassed->Secret, "s");
  EXPECT_EQ(Runs(), (V{"get"}));

  // A listing that holds a URL keeps its remembered failure; one that lacks it drops it.
  EXPECT_FALSE(store_->Get("https://gone.example/").ok());
  // Two failures are now remembered; the next line stores one of the URLs through the other store,
  // so the listing will hold r2 and lack gone.
  EXPECT_FALSE(store_->Get("https://r2.example/").ok());
  ASSERT_FALSE(other->Add({"https://r2.example/", "me", "s"}));
  (void)Runs();
  ASSERT_TRUE(store_->List().ok());
  EXPECT_FALSE(store_->Get("https://r2.example/").ok());  // still the remembered failure
  EXPECT_FALSE(store_->Get("https://gone.example/").ok());
  // "list" is the listing itself and "get" the lookup of gone; r2 was answered without a run.
  EXPECT_EQ(Runs(), (V{"list", "get"}));  // only the dropped one was asked again
}

}  // namespace
}  // namespace norvak::credentialdesktop
