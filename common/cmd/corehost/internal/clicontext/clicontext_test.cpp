#include "common/cmd/corehost/internal/clicontext/clicontext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/command/defaultcontext.h"
#include "cli/config/config.h"
#include "cli/context/norvak/endpoint.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::clicontext {
namespace {

namespace fs = std::filesystem;
namespace store = cli::context::store;

// A configuration directory and pipe folder of the test's own.
class CliContextTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norvak-clicontext-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    paths::Init(paths::ModeHost);
    ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    cli::config::SetDir(dir_ + "/.norvak");
    ::setenv("NORVAK_PIPE_DIR", (dir_ + "/pipes").c_str(), 1);
    ::unsetenv("DEVHOME");
  }
  void TearDown() override {
    ::unsetenv("DEVHOME");
    fs::remove_all(dir_);
  }
  std::string ConfigText() {
    std::ifstream in(dir_ + "/.norvak/config.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void WriteConfig(const std::string& text) {
    fs::create_directories(dir_ + "/.norvak");
    std::ofstream(dir_ + "/.norvak/config.json") << text;
  }
  std::string MetaPath(const std::string& name) {
    return dir_ + "/.norvak/contexts/meta/" + store::contextdirOf(name) + "/meta.json";
  }
  std::string MetaText(const std::string& name) {
    std::ifstream in(MetaPath(name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void AddUserContext(const std::string& name, const std::string& metadata) {
    fs::create_directories(fs::path(MetaPath(name)).parent_path());
    std::ofstream(MetaPath(name)) << R"({"Name":")" << name << R"(","Metadata":)" << metadata
                                  << R"(,"Endpoints":{"norvak":{"Host":"tcp://h:1","SkipTLSVerify":false}}})";
  }
  std::string dir_;
};

const base::Context kBg = base::Context::Background();

TEST_F(CliContextTest, EnsureWritesTheEngineContextAndSwitchesOnlyByTheRules) {
  std::string linuxHost = "npipe:////./pipe/norvakDesktopLinuxEngine";
  // No current context: "default", and nothing is switched.
  ASSERT_FALSE(Ensure(kBg, {}));
  EXPECT_EQ(*Current(), "default");
  EXPECT_EQ(MetaText("desktop-linux"),
            R"({"Name":"desktop-linux","Metadata":{"Description":"Norvak Desktop"},"Endpoints":{"norvak":{"Host":")" +
                linuxHost + R"(","SkipTLSVerify":false}}})");
  EXPECT_EQ(*GetNorvakHost("desktop-linux"), linuxHost);
  EXPECT_FALSE(fs::exists(dir_ + "/.norvak/config.json"));

  // Written once: the second call finds it up to date.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(MetaPath("desktop-linux").c_str(), &before), 0);
  ASSERT_FALSE(Ensure(kBg, {}));
  ASSERT_EQ(::stat(MetaPath("desktop-linux").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The other desktop context is left for this engine's.
  WriteConfig(R"({"currentContext":"desktop-windows","psFormat":"keep"})");
  ASSERT_FALSE(Ensure(kBg, {}));
  EXPECT_EQ(*Current(), "desktop-linux");
  EXPECT_EQ(ConfigText(), "{\n\t\"auths\": {},\n\t\"psFormat\": \"keep\",\n\t\"currentContext\": \"desktop-linux\"\n}");

  // A context of the user's own stays, unless the switch is unconditional.
  AddUserContext("mine", R"({"Description":"x"})");
  ASSERT_FALSE(Set(kBg, "mine"));
  ASSERT_FALSE(Ensure(kBg, {}));
  EXPECT_EQ(*Current(), "mine");
  ASSERT_FALSE(Ensure(kBg, {.UnconditionalSwitch = true}));
  EXPECT_EQ(*Current(), "desktop-linux");
}

TEST_F(CliContextTest, ACloudContextStaysCurrentWhenCloudIsEnabled) {
  AddUserContext("cloudy", R"({"cloud.norvak.com":{}})");
  AddUserContext("both", R"({"cloud.norvak.com":1,"cadenza.norvak.com":1})");
  EXPECT_EQ(*CloudTypeByName("cloudy"), CloudMetadataKey);
  EXPECT_EQ(*CloudTypeByName("both"), CadenzaMetadataKey);
  EXPECT_EQ(*CloudTypeByName("missing"), "");
  EXPECT_EQ(*CloudTypeByName("default"), "");

  ASSERT_FALSE(Set(kBg, "cloudy"));
  ASSERT_FALSE(Ensure(kBg, {.CloudEnabled = true, .UnconditionalSwitch = true}));
  EXPECT_EQ(*Current(), "cloudy");
  ASSERT_FALSE(Ensure(kBg, {.CloudEnabled = false, .UnconditionalSwitch = true}));
  EXPECT_EQ(*Current(), "desktop-linux");
}

TEST_F(CliContextTest, OtelAddressComesAndGoesWithTheSetting) {
  ASSERT_FALSE(Ensure(kBg, {.OtelAutoDiscovery = true}));
  EXPECT_THAT(MetaText("desktop-linux"),
              testing::HasSubstr(R"("otel":{"OTEL_EXPORTER_OTLP_ENDPOINT":"unix://)"));
  EXPECT_THAT(MetaText("desktop-linux"), testing::HasSubstr(R"(userAnalyticsOtlpHttp.sock"})"));
  ASSERT_FALSE(Ensure(kBg, {.OtelAutoDiscovery = false}));
  EXPECT_THAT(MetaText("desktop-linux"), testing::Not(testing::HasSubstr("otel")));
  auto meta = CurrentMeta();
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Name, "default");
}

TEST_F(CliContextTest, DevelopmentHomeNamesTheContextAndNeverSwitches) {
  ::setenv("DEVHOME", "/src/tree", 1);
  ASSERT_FALSE(Ensure(kBg, {.UnconditionalSwitch = true}));
  EXPECT_TRUE(fs::exists(MetaPath("desktop-linux-tree")));
  EXPECT_FALSE(fs::exists(dir_ + "/.norvak/config.json"));
}

// A config.json the user broke by hand is reported and left as it is.
TEST_F(CliContextTest, AMalformedConfigFileIsNeverReplaced) {
  WriteConfig(R"({"currentContext":"mine", "auths": {"r": {"auth": "bm9jb2xvbg=="}}})");
  base::Error err = Ensure(kBg, {.UnconditionalSwitch = true});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("enabling norvak context desktop-linux: refusing to save config file"));
  EXPECT_EQ(ConfigText(), R"({"currentContext":"mine", "auths": {"r": {"auth": "bm9jb2xvbg=="}}})");
}

TEST(RetryTest, RetriesForASecondAfterTheFirstFailure) {
  int calls = 0;
  auto failTwice = [&] { return ++calls <= 2 ? base::Error::New("busy") : base::Error(); };
  EXPECT_FALSE(retry(kBg, "op", failTwice, std::chrono::milliseconds(1), std::chrono::seconds(5)));
  EXPECT_EQ(calls, 3);
  calls = 0;
  base::Error err = retry(kBg, "op", [&] { ++calls; return base::Error::New("still busy"); },
                          std::chrono::milliseconds(1), std::chrono::milliseconds(0));
  EXPECT_EQ(err.Message(), "still busy");
  EXPECT_EQ(calls, 2);
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_TRUE(retry(ctx, "op", [] { return base::Error::New("x"); }));
}

}  // namespace
}  // namespace norvak::corehost::clicontext
