#include "cli/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace norvak::cli::config {
namespace {

namespace fs = std::filesystem;
using configfile::AuthConfig;
using configfile::ConfigFile;

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-cli-config-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string path;
};

std::string B64(const std::string& s) { return base::Base64Encode(s); }

// What a file reads as and what it is written back as.
TEST(ConfigFileTest, LoadsAndSavesTheFileKeyByKey) {
  struct Case {
    std::string name, in, out;
    std::string user, password;  // of the entry "reg.example", when there is one
  };
  const Case cases[] = {
      {"empty file", "", "{\n\t\"auths\": {}\n}"},
      {"null", "null", "{\n\t\"auths\": {}\n}"},
      {"colons in the password", R"({"auths":{"reg.example":{"auth":")" + B64("joe:p:a:ss") + R"("}}})",
       "{\n\t\"auths\": {\n\t\t\"reg.example\": {\n\t\t\t\"auth\": \"" + B64("joe:p:a:ss") + "\"\n\t\t}\n\t}\n}", "joe",
       "p:a:ss"},
      {"plain username and password become auth",
       R"({"auths":{"reg.example":{"username":"joe","password":"pw","email":"j@x"}}})",
       "{\n\t\"auths\": {\n\t\t\"reg.example\": {\n\t\t\t\"auth\": \"" + B64("joe:pw") +
           "\",\n\t\t\t\"email\": \"j@x\"\n\t\t}\n\t}\n}",
       "joe", "pw"},
      {"User-Agent in any case is dropped, unknown keys too, <>& escaped",
       R"({"HttpHeaders":{"user-AGENT":"x","X-A":"<b>&"},"unknownKey":[1,2],"psFormat":"{{.ID}}"})",
       "{\n\t\"auths\": {},\n\t\"HttpHeaders\": {\n\t\t\"X-A\": \"\\u003cb\\u003e\\u0026\"\n\t},\n\t\"psFormat\": "
       "\"{{.ID}}\"\n}"},
      {"keys matched without regard to case, written in field order",
       R"({"CURRENTCONTEXT":"desk","credsstore":"pass","Aliases":{"b":"x"},"plugins":{"p":{"o":"v"}}})",
       "{\n\t\"auths\": {},\n\t\"credsStore\": \"pass\",\n\t\"currentContext\": \"desk\",\n\t\"plugins\": {\n\t\t\"p\": "
       "{\n\t\t\t\"o\": \"v\"\n\t\t}\n\t},\n\t\"aliases\": {\n\t\t\"b\": \"x\"\n\t}\n}"},
      {"text after the first value is not read", "{\"psFormat\":\"a\"} garbage", "{\n\t\"auths\": {},\n\t\"psFormat\": \"a\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    dir.Write("config.json", c.in);
    auto [file, err] = Load(dir.path);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(file.Filename, dir.path + "/config.json");
    if (!c.user.empty()) {
      const AuthConfig& ac = file.AuthConfigs.at("reg.example");
      EXPECT_EQ(ac.Username, c.user);
      EXPECT_EQ(ac.Password, c.password);
      EXPECT_EQ(ac.ServerAddress, "reg.example");
      EXPECT_EQ(ac.Auth, "");
    }
    ASSERT_FALSE(file.Save());
    EXPECT_EQ(dir.Read("config.json"), c.out);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path + "/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The record in memory keeps its decoded credentials after a save.
    if (!c.user.empty()) {
      EXPECT_EQ(file.AuthConfigs.at("reg.example").Password, c.password);
    }
  }
}

TEST(ConfigFileTest, AFileThatDoesNotLoadIsReportedAndNeverSavedOver) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"auth without a colon", R"({"auths":{"r":{"auth":")" + B64("nocolon") + R"("}}})", "Invalid auth configuration file"},
      {"auth with an empty user", R"({"auths":{"r":{"auth":")" + B64(":pw") + R"("}}})", "Invalid auth configuration file"},
      {"auth not base64", R"({"auths":{"r":{"auth":"!!!!"}}})", "illegal base64 data at input byte 0"},
      {"not JSON", "{\"auths\": {", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    std::string path = dir.Write("config.json", c.in);
    auto [file, err] = Load(dir.path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "parsing config file (" + path + "): " + c.want);
    // The hand-edited file stays as it was.
    auto saveErr = file.Save();
    ASSERT_TRUE(saveErr);
    EXPECT_THAT(saveErr.Message(), testing::HasSubstr("refusing to save config file"));
    EXPECT_EQ(dir.Read("config.json"), c.in);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  }
}

TEST(ConfigFileTest, AMissingFileLoadsEmptyAndSaveCreatesItsFolder) {
  Folder dir;
  auto [file, err] = Load(dir.path + "/a/b");
  ASSERT_FALSE(err);
  EXPECT_TRUE(file.AuthConfigs.empty());
  file.CurrentContext = "x";
  ASSERT_FALSE(file.Save());
  EXPECT_EQ(dir.Read("a/b/config.json"), "{\n\t\"auths\": {},\n\t\"currentContext\": \"x\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ConfigFile empty;
  EXPECT_EQ(empty.Save().Message(), "Can't save config with empty filename");
}

// A relative link target is the link's folder's business, not the working folder's.
TEST(ConfigFileTest, SaveThroughARelativeLinkReplacesItsTargetAndKeepsTheLink) {
  Folder dir;
  dir.Write("real/config.json", R"({"psFormat":"old"})");
  fs::create_directories(dir.path + "/home");
  fs::create_symlink("../real/config.json", dir.path + "/home/config.json");
  Folder elsewhere;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(elsewhere.path.c_str()), 0);
  auto [file, err] = Load(dir.path + "/home");
  ASSERT_FALSE(err);
  file.PsFormat = "new";
  auto saveErr = file.Save();
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(saveErr) << saveErr.Message();
  EXPECT_TRUE(fs::is_symlink(dir.path + "/home/config.json"));
  EXPECT_EQ(dir.Read("real/config.json"), "{\n\t\"auths\": {},\n\t\"psFormat\": \"new\"\n}");
  EXPECT_TRUE(fs::is_empty(elsewhere.path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path + "/real"), fs::directory_iterator()), 1);
}

TEST(ConfigDirTest, PathStaysBelowTheDirectory) {
  SetDir("/tmp/cfg/");
  EXPECT_EQ(Dir(), "/tmp/cfg");
  EXPECT_EQ(ContextStoreDir(), "/tmp/cfg/contexts");
  EXPECT_EQ(*Path({"cli-plugins"}), "/tmp/cfg/cli-plugins");
  EXPECT_EQ(Path({}).error().Message(),
            "path \"/tmp/cfg\" is outside of root config directory \"/tmp/cfg\"");
  EXPECT_EQ(Path({"..", "x"}).error().Message(),
            "path \"/tmp/x\" is outside of root config directory \"/tmp/cfg\"");
  EXPECT_EQ(Path({"a/../../cfgx"}).error().Message(),
            "path \"/tmp/cfgx\" is outside of root config directory \"/tmp/cfg\"");
}

TEST(ConfigFileTest, ProxyConfigAndPluginOptions) {
  ConfigFile c;
  c.Proxies["default"].HTTPProxy = "http://p:3128";
  c.Proxies["tcp://other"].NoProxy = "x";
  auto opts = c.ParseProxyConfig("tcp://engine", {{"http_proxy", std::string("keep")}});
  EXPECT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts["HTTP_PROXY"], "http://p:3128");
  EXPECT_EQ(opts["http_proxy"], "keep");
  opts = c.ParseProxyConfig("tcp://other", {});
  EXPECT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts["no_proxy"], "x");

  c.SetPluginConfig("p", "o", "v");
  EXPECT_EQ(c.PluginConfig("p", "o"), "v");
  c.SetPluginConfig("p", "o", "");
  EXPECT_EQ(c.PluginConfig("p", "o"), std::nullopt);
  EXPECT_TRUE(c.Plugins.empty());
}

TEST(ConfigFileTest, TheStoreFollowsCredHelpersThenCredsStore) {
  ConfigFile c;
  c.CredentialHelpers["helped.example"] = "";
  c.CredentialHelpers["other.example"] = "x";
  // An empty helper for a host is the file store, even with credsStore set.
  c.CredentialsStore = "";
  c.AuthConfigs["helped.example"] = AuthConfig{.Username = "u", .ServerAddress = "helped.example"};
  EXPECT_EQ(c.GetAuthConfig("helped.example").first.Username, "u");
  c.CredentialsStore = "nonexistent-suffix";
  EXPECT_EQ(c.GetAuthConfig("helped.example").first.Username, "u");
  // The empty host ignores credHelpers: credsStore's helper, missing here, answers.
  auto [ac, err] = c.GetAuthConfig("");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("error getting credentials - err: "));
}

}  // namespace
}  // namespace norvak::cli::config
