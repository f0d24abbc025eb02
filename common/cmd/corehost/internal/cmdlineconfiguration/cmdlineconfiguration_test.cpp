/*
 * Checks the configuration object against a real config.json below a temporary root. The fixture
 * builds paths, settings loader, factory and configuration in that order, each resting on the one
 * before. The tests then call SetCLIHints directly, or store a setting and follow it through the
 * listener that Initialize registers, and compare the file's text with what IsCLIHintsEnabled
 * reports. A base::Error converts to true when it holds an error, so ASSERT_FALSE around a call
 * means that it succeeded.
 */
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/config/config.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::cmdlineconfiguration {
namespace {

namespace fs = std::filesystem;

// One user's machine below a temporary root, its installation holding the command-line tool.
class CmdlineConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Path state is global to the process: it is cleared first, then given the test's root, and
    // only then initialised. New further down reads the home path from it.
    paths::testing::Reset();
    paths::SetIntegrationTestsRoot(folders.root());
    paths::Init(paths::ModeIntegrationTests);
    fs::create_directories(folders.root() + "/app/resources/bin");
    std::ofstream(folders.root() + "/app/resources/bin/norvak.exe") << "";
    // SetCLIHints loads from the cli package's folder but writes to the path New took from the
    // paths package; this makes both name the same config.json.
    cli::config::SetDir(folders.root() + "/.norvak");
    corehost::settings::HostInfo host;
    host.Cpus = 2;
    host.VMDir = [root = folders.root()]() -> base::Result<std::string> { return root + "/vm"; };
    loader = settingsloader::New(nullptr, host, {});
    ASSERT_FALSE(loader->Initialize(base::Context::Background()));
    factory = component::NewFactory(loader);
    config = New(factory);
  }
  // Without this the next test in the process would start with paths below this test's root.
  void TearDown() override { paths::testing::Reset(); }

  std::string Path() const { return folders.root() + "/.norvak/config.json"; }
  std::string Read() const {
    std::ifstream in(Path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& text) const {
    fs::create_directories(folders.root() + "/.norvak");
    std::ofstream(Path()) << text;
  }

  platform::testing::ScopedFolders folders;
  std::shared_ptr<settingsloader::SettingsLoader> loader;
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<Configuration> config;
};

TEST_F(CmdlineConfigurationTest, HintsAreWrittenIntoANewFile) {
  // Neither the file nor its folder has been made by the fixture, so this is the default, and
  // SetCLIHints has to create both.
  EXPECT_TRUE(config->IsCLIHintsEnabled());
  ASSERT_FALSE(config->SetCLIHints(false));
  // The full text pins the indentation of two blanks per level, the order of the sections and the
  // closing newline.
  EXPECT_EQ(Read(),
            "{\n  \"auths\": {},\n  \"plugins\": {\n    \"-x-cli-hints\": {\n      \"enabled\": \"false\"\n    }\n  },\n"
            "  \"features\": {\n    \"hooks\": \"false\"\n  }\n}\n");
  EXPECT_FALSE(config->IsCLIHintsEnabled());
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Values that merely look like "off" still count as on, since the reader compares with the exact
  // text "false".
  for (const char* text : {"False", "0", "yes"}) {
    Write(std::string(R"({"plugins": {"-x-cli-hints": {"enabled": ")") + text + "\"}}}");
    EXPECT_TRUE(config->IsCLIHintsEnabled()) << text;
  }
}

TEST_F(CmdlineConfigurationTest, EverythingElseInTheFileStays) {
  // The password holds a colon itself, and "hooks" already has the wanted value while the hints
  // plugin has no entry yet.
  Write(R"({"auths": {"reg.example": {"username": "u", "password": "p:w"}}, "credsStore": "desktop",
            "aliases": {"builder": "craftmill"}, "plugins": {"other": {"k": "v"}},
            "features": {"hooks": "true"}, "currentContext": "desktop-linux"})");
  ASSERT_FALSE(config->SetCLIHints(true));
  const std::string text = Read();
  // The credentials are written as base64 of "u:p:w", which is dTpwOnc=; the separate username and
  // password fields are gone from the text.
  EXPECT_NE(text.find(R"("auth": "dTpwOnc=")"), std::string::npos) << text;
  EXPECT_EQ(text.find("username"), std::string::npos) << text;
  EXPECT_EQ(text.find("p:w"), std::string::npos) << text;
  for (const char* kept : {R"("credsStore": "desktop")", R"("builder": "craftmill")", R"("k": "v")",
                           R"("hooks": "true")", R"("enabled": "true")", R"("currentContext": "desktop-linux")"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
}

TEST_F(CmdlineConfigurationTest, AFileThatDoesNotReadIsNeverWrittenOver) {
  Write("{\"plugins\": ");
  // An error is expected here: the load fails, and SetCLIHints returns before it writes. The
  // reader only logs the same failure and falls back to on.
  EXPECT_TRUE(config->SetCLIHints(false));
  EXPECT_EQ(Read(), "{\"plugins\": ");
  EXPECT_TRUE(config->IsCLIHintsEnabled());
}

TEST_F(CmdlineConfigurationTest, TheSettingDrivesTheFileAfterInitialize) {
  ASSERT_FALSE(config->Initialize(false));
  ASSERT_TRUE(config->Configurator());
  EXPECT_FALSE(fs::exists(Path()));  // Initialize writes nothing
  auto updater = component::NewSettingsUpdater<Settings>("test", factory);
  // The test takes the current value as its start and works with its opposite, so it holds
  // whichever default the setting has.
  const bool initial = component::NewSettings<Settings>(factory)->Get().EnableCliHints;
  // This store changes the record but not EnableCliHints, so the listener returns early and no
  // file appears.
  ASSERT_FALSE(updater->Store([](Settings* s) { s->EnableIntegrityCheck = !s->EnableIntegrityCheck; }));
  EXPECT_FALSE(fs::exists(Path()));  // another field: no call
  // The file is checked straight after Store, so the test relies on the listener having run by the
  // time Store returns.
  ASSERT_FALSE(updater->Store([&](Settings* s) { s->EnableCliHints = !initial; }));
  EXPECT_EQ(config->IsCLIHintsEnabled(), !initial);
  EXPECT_NE(Read().find(initial ? R"("hooks": "false")" : R"("hooks": "true")"), std::string::npos) << Read();
  // Flipping back shows that the listener stays registered and that an existing file is updated as
  // well.
  ASSERT_FALSE(updater->Store([&](Settings* s) { s->EnableCliHints = initial; }));
  EXPECT_EQ(config->IsCLIHintsEnabled(), initial);

  auto status = config->ShellCompletion()->InstallStatus(base::Context::Background());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, shellcompletion::Status{});
  EXPECT_FALSE(config->ShellCompletion()->InstallCompletions(base::Context::Background()));
}

}  // namespace
}  // namespace norvak::corehost::cmdlineconfiguration
