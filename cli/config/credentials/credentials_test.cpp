#include "cli/config/credentials/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace norvak::cli::config::credentials {
namespace {

namespace fs = std::filesystem;

// The part of the configuration file the stores use, counting its saves.
struct MemoryFile : store {
  std::map<std::string, AuthConfig> auths;
  int saves = 0;
  std::map<std::string, AuthConfig>& GetAuthConfigs() override { return auths; }
  std::string GetFilename() const override { return "/cfg/config.json"; }
  base::Error Save() override {
    ++saves;
    return {};
  }
};

// The stand-in helper under its product name, with its store and call log in a folder of its own.
struct Helper {
  Helper() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-cred-helper-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::create_symlink(NORVAK_CREDENTIAL_STANDIN, dir + "/norvak-credential-test");
    ::setenv("NORVAK_CREDENTIAL_STORE", (dir + "/credentials.json").c_str(), 1);
  }
  ~Helper() {
    ::unsetenv("NORVAK_CREDENTIAL_STORE");
    fs::remove_all(dir);
  }
  credentialhelper::ProgramFunc Program() const { return credentialhelper::NewShellProgramFunc(dir + "/norvak-credential-test"); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir;
};

TEST(NativeStoreTest, SecretsGoToTheHelperAndTheRestToTheFile) {
  Helper helper;
  MemoryFile file;
  auto s = NewNativeStoreWithProgram(file, helper.Program());

  testing::internal::CaptureStderr();
  ASSERT_FALSE(s->StoreAuth(AuthConfig{.Username = "joe", .Password = "pw<1>", .Email = "j@x",
                                       .ServerAddress = "reg.example", .RegistryToken = "rt"}));
  ASSERT_FALSE(s->StoreAuth(AuthConfig{.ServerAddress = "tok.example", .IdentityToken = "idtok"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing unencrypted: no warning
  EXPECT_EQ(file.auths.at("reg.example"), (AuthConfig{.Email = "j@x", .ServerAddress = "reg.example", .RegistryToken = "rt"}));
  EXPECT_EQ(file.auths.at("tok.example"), (AuthConfig{.ServerAddress = "tok.example"}));
  EXPECT_THAT(helper.Read("credentials.json"), testing::HasSubstr("\"Username\":\"\\u003ctoken\\u003e\""));
  // The helper's call log never holds a secret: the stand-in records no "store" request.
  EXPECT_THAT(helper.Read("calls.jsonl"), testing::Not(testing::HasSubstr("idtok")));

  auto [got, err] = s->Get("reg.example");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, (AuthConfig{.Username = "joe", .Password = "pw<1>", .Email = "j@x", .ServerAddress = "reg.example",
                             .RegistryToken = "rt"}));
  auto [tok, tokErr] = s->Get("tok.example");
  ASSERT_FALSE(tokErr);
  EXPECT_EQ(tok.IdentityToken, "idtok");
  EXPECT_EQ(tok.Username, "");

  // An address the helper does not know: the file's entry, emptied of what the helper holds.
  file.auths["file-only.example"] = AuthConfig{.Username = "x", .Email = "e", .ServerAddress = "file-only.example"};
  auto [unknown, unknownErr] = s->Get("file-only.example");
  ASSERT_FALSE(unknownErr);
  EXPECT_EQ(unknown, (AuthConfig{.Email = "e"}));

  auto all = s->GetAll();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->size(), 2u);  // what only the file knows is not listed
  EXPECT_EQ(all->at("reg.example").Password, "pw<1>");
  EXPECT_EQ(all->at("tok.example").IdentityToken, "idtok");

  ASSERT_FALSE(s->Erase("reg.example"));
  EXPECT_FALSE(file.auths.contains("reg.example"));
  EXPECT_THAT(helper.Read("credentials.json"), testing::Not(testing::HasSubstr("reg.example")));
}

TEST(NativeStoreTest, AFailingHelperLeavesTheFileAlone) {
  Helper helper;
  MemoryFile file;
  file.auths["reg.example"] = AuthConfig{.Email = "e", .ServerAddress = "reg.example"};
  auto s = NewNativeStoreWithProgram(file, helper.Program());
  ::setenv("NORVAK_CREDENTIAL_FAIL", "locked", 1);
  auto err = s->StoreAuth(AuthConfig{.Username = "joe", .Password = "topsecret", .ServerAddress = "new.example"});
  auto [got, getErr] = s->Get("reg.example");
  ::unsetenv("NORVAK_CREDENTIAL_FAIL");
  EXPECT_EQ(err.Message(), "error storing credentials - err: exit status 1, out: `locked`");
  EXPECT_EQ(file.saves, 0);
  EXPECT_FALSE(file.auths.contains("new.example"));
  // The file's part of the entry comes back beside the failure.
  EXPECT_EQ(getErr.Message(), "error getting credentials - err: exit status 1, out: `locked`");
  EXPECT_EQ(got.Email, "e");
}

TEST(FileStoreTest, LooksUpByHostAndWritesOnlyChanges) {
  MemoryFile file;
  file.auths["https://reg.example:5000/v2/"] = AuthConfig{.Username = "u", .ServerAddress = "https://reg.example:5000/v2/"};
  auto s = NewFileStore(file);
  EXPECT_EQ(s->Get("reg.example:5000").first.Username, "u");
  EXPECT_EQ(s->Get("other").first, AuthConfig{});

  // Erase takes exact keys only, even when a URL key reduces to the address.
  ASSERT_FALSE(s->Erase("reg.example:5000"));
  EXPECT_EQ(file.saves, 0);

  AuthConfig rec{.Username = "a", .Password = "p", .ServerAddress = "x.example"};
  testing::internal::CaptureStderr();
  ASSERT_FALSE(s->StoreAuth(rec));
  ASSERT_FALSE(s->StoreAuth(rec));  // equal: not written again
  rec.Password = "p2";
  ASSERT_FALSE(s->StoreAuth(rec));
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(file.saves, 2);
  EXPECT_EQ(warned,
            "\nWARNING! Your credentials are stored unencrypted in '/cfg/config.json'.\n"
            "Configure a credential helper to remove this warning. See\n"
            "https://docs.norvak.com/go/credential-store/\n\n");
  EXPECT_THAT(warned, testing::Not(testing::HasSubstr("p2")));
}

TEST(CredentialsTest, ConvertToHostnameAndTheDefaultStore) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://reg.example:5000/v2/", "reg.example:5000"},
      {"http://[fe80::1]:443/x", "[fe80::1]:443"},
      {"https://reg.example", "reg.example"},
      {"reg.example/v1/", "reg.example"},
      {"reg.example:80", "reg.example:80"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ConvertToHostname(in), want) << in;

  EXPECT_EQ(DetectDefaultStore("pass"), "pass");
  Helper helper;
  fs::create_symlink(NORVAK_CREDENTIAL_STANDIN, helper.dir + "/norvak-credential-wincred");
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  EXPECT_EQ(DetectDefaultStore(""), "");
  ::setenv("PATH", (helper.dir + ":" + oldPath).c_str(), 1);
  EXPECT_EQ(DetectDefaultStore(""), "wincred");
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace norvak::cli::config::credentials
