#include "common/pkg/system/editors/editors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::system::editors {
namespace {

using platform::RegistryRoot;

constexpr const char* kVSCodeOpen = R"(SOFTWARE\Classes\VSCodeSourceFile\shell\open)";
constexpr const char* kIntelliJ = R"(SOFTWARE\WOW6432Node\JetBrains\IntelliJ IDEA)";

// An empty search path and an empty registry in fresh folders.
class EditorsTest : public ::testing::Test {
 protected:
  EditorsTest() { folders.env().Set("PATH", dir.path()); }
  void SetUp() override {
    if (std::filesystem::exists("/usr/local/bin/goland")) GTEST_SKIP() << "goland installed on this host";
  }
  // An executable file at dir/rel, with its folders.
  std::string Install(const std::string& rel) {
    std::string path = dir.Join(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  void SetDefault(const std::string& key, const std::string& value) {
    ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, key, "", value));
  }
  platform::testing::ScopedFolders folders;
  platform::testing::TempDir dir;
};

TEST_F(EditorsTest, FallsBackToAnInstalledEditor) {
  EXPECT_EQ(GetOrDefault("intellij").error().Message(), "no editor found");

  std::string code = Install("Code");
  for (const char* id : {"vscode", "intellij", "unknown"}) {
    auto e = GetOrDefault(id);
    ASSERT_TRUE(e.ok()) << id;
    EXPECT_EQ(e->ID, "vscode");
    EXPECT_EQ(e->Name, "Visual Studio Code");
    EXPECT_EQ(e->Command, code);
  }
}

TEST_F(EditorsTest, IntelliJIsFoundThroughItsFirstInstallationKey) {
  // Sub-keys enumerate in case-insensitive order, so "2023.2" comes first.
  SetDefault(std::string(kIntelliJ) + R"(\2024.1)", dir.Join("idea-2024"));
  SetDefault(std::string(kIntelliJ) + R"(\2023.2)", dir.Join("idea-2023") + "/");
  Install("idea-2024/bin/idea64.exe");
  std::string idea = dir.Join("idea-2023/bin/idea64.exe");
  EXPECT_EQ(KnownEditors()[1].Command, idea);
  EXPECT_EQ(GetOrDefault("intellij").error().Message(), "no editor found");

  Install("idea-2023/bin/idea64.exe");
  Install("Code");
  auto e = GetOrDefault("intellij");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ID, "intellij");
  EXPECT_EQ(e->Name, "IntelliJ IDEA");
  EXPECT_EQ(e->Command, idea);
  // Without a request for it, the editor earlier in the list wins.
  EXPECT_EQ(GetOrDefault("goland").value_or(Editor{}).ID, "vscode");
}

TEST_F(EditorsTest, VSCodeFallsBackToItsFileAssociation) {
  std::string code = Install("programs/VS Code/Code.exe");
  SetDefault(std::string(kVSCodeOpen) + R"(\command)", code);
  auto e = GetOrDefault("vscode");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ID, "vscode");
  EXPECT_EQ(e->Command, code);

  // The usual association is a quoted command line: taken unchanged, it names no file.
  SetDefault(std::string(kVSCodeOpen) + R"(\command)", "\"" + code + "\" \"%1\"");
  EXPECT_EQ(KnownEditors()[0].Command, "\"" + code + "\" \"%1\"");
  EXPECT_EQ(GetOrDefault("vscode").error().Message(), "no editor found");

  // The search path comes first.
  std::string on_path = Install("Code");
  EXPECT_EQ(GetOrDefault("vscode").value_or(Editor{}).Command, on_path);
}

TEST_F(EditorsTest, IncompleteRegistryKeysGiveNoCommand) {
  struct Case {
    const char* name;
    std::string key;         // written with a value named "Other"
    std::string default_of;  // written with an empty default value when set
  };
  std::vector<Case> cases = {
      {"key without sub-keys", kIntelliJ, ""},
      {"sub-key without default value", std::string(kIntelliJ) + R"(\2023.2)", ""},
      {"empty installation folder", "", std::string(kIntelliJ) + R"(\2023.2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScopedFolders fresh;
    fresh.env().Set("PATH", dir.path());
    if (!c.key.empty()) {
      ASSERT_FALSE(platform::SetStringValue(RegistryRoot::LocalMachine, c.key, "Other", dir.path()));
    }
    if (!c.default_of.empty()) SetDefault(c.default_of, "");
    // An empty folder must not turn into a command relative to the current folder.
    EXPECT_EQ(KnownEditors()[1].Command, "");
  }
  EXPECT_EQ(KnownEditors()[0].Command, "");
}

}  // namespace
}  // namespace norvak::system::editors
