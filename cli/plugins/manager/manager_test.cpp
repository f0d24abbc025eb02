/*
 * Runs the plug-in search against real shell scripts laid out in a temporary folder tree. The
 * fixture points the configuration directory and the ProgramData and ProgramFiles variables into
 * that tree, so plug-ins installed on the machine stay out of the results. The tests write their
 * scripts, call ListPlugins, GetPlugin or RunHook, and compare names, errors and output. The
 * scripts need /bin/sh and execute permission.
 */
#include "cli/plugins/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace norvak::cli::plugins::manager {
namespace {

namespace fs = std::filesystem;

// Gives the search a configuration the test can edit, such as its list of extra plug-in folders.
struct fixedProvider : config::Provider {
  config::configfile::ConfigFile file;
  config::configfile::ConfigFile& ConfigFile() override { return file; }
};

// A configuration directory, a system plug-in folder and plug-in programs made by the test.
class PluginsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norvak-plugins-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
    dir_ = mkdtemp(tmpl.data());
    config::SetDir(dir_ + "/cfg");
    ::setenv("ProgramData", (dir_ + "/programdata").c_str(), 1);
    ::setenv("ProgramFiles", (dir_ + "/programfiles").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A plug-in whose metadata subcommand runs the shell text.
  void Make(const std::string& folder, const std::string& file, const std::string& script) {
    fs::create_directories(dir_ + "/" + folder);
    std::string p = dir_ + "/" + folder + "/" + file;
    // A first argument other than the metadata subcommand exits with 3, so a plug-in started in
    // the wrong way shows up as a failed fetch.
    std::ofstream(p) << "#!/bin/sh\n[ \"$1\" = norvak-cli-plugin-metadata ] || exit 3\n" << script << "\n";
    ::chmod(p.c_str(), 0755);
  }
  static std::string Meta(const std::string& schema, const std::string& vendor) {
    // The lower-case key and the field Other check that decoding ignores the case of keys and
    // skips fields it does not know.
    return "echo '{\"schemaversion\":\"" + schema + "\",\"Vendor\":\"" + vendor + "\",\"Other\":1}'";
  }
  std::string dir_;
  fixedProvider provider;
};

TEST_F(PluginsTest, ListsValidAndInvalidPluginsInNaturalOrder) {
  Make("cfg/cli-plugins", "norvak-a10.exe", Meta("0.1.0", "v"));
  // The extension in capitals must be accepted. This copy wins over the one in programdata because
  // the configuration folder is searched first.
  Make("cfg/cli-plugins", "norvak-a2.EXE", Meta("0.1.0", "v"));
  Make("programdata/Norvak/cli-plugins", "norvak-a2.exe", Meta("0.1.0", "shadowed"));
  Make("cfg/cli-plugins", "norvak-Upper.exe", Meta("0.1.0", "v"));
  Make("cfg/cli-plugins", "norvak-schema.exe", Meta("0.2.0", "v"));
  Make("cfg/cli-plugins", "norvak-novendor.exe", Meta("0.1.0", ""));
  Make("cfg/cli-plugins", "norvak-broken.exe", "echo '{'");
  Make("cfg/cli-plugins", "norvak-builtin.exe", Meta("0.1.0", "v"));
  // This file and the next two entries must not be listed, not even as invalid: one has no
  // extension, one has its prefix in capitals, and one is a folder.
  Make("cfg/cli-plugins", "norvak-noext", Meta("0.1.0", "v"));
  Make("cfg/cli-plugins", "NORVAK-caps.exe", Meta("0.1.0", "v"));
  fs::create_directories(dir_ + "/cfg/cli-plugins/norvak-folder.exe");
  Make("extra", "norvak-extra.exe", Meta("0.1.0", "x"));
  provider.file.CLIPluginsExtraDirs = {dir_ + "/extra"};

  auto list = ListPlugins(provider, {{.Name = "builtin"}});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> got;
  for (auto& p : *list) got.push_back(p.Name + ": " + (p.Err ? p.Err.Message() : "ok"));
  // Digits are compared as numbers, so a2 comes before a10. Invalid plug-ins stand in the same
  // list as valid ones, with their reasons.
  EXPECT_THAT(got, testing::ElementsAre("Upper: plugin candidate \"Upper\" did not match \"^[a-z][a-z0-9]*$\"",
                                        "a2: ok", "a10: ok",
                                        "broken: invalid metadata: unexpected end of JSON input",
                                        "builtin: plugin \"builtin\" duplicates builtin command", "extra: ok",
                                        "novendor: plugin metadata does not define a vendor",
                                        "schema: plugin SchemaVersion \"0.2.0\" is not valid, must be 0.1.0"));
  auto& a2 = (*list)[1];
  EXPECT_EQ(a2.Path, dir_ + "/cfg/cli-plugins/norvak-a2.EXE");
  EXPECT_EQ(a2.ShadowedPaths, std::vector<std::string>{dir_ + "/programdata/Norvak/cli-plugins/norvak-a2.exe"});
  EXPECT_EQ(*a2.MarshalJSON(), R"({"SchemaVersion":"0.1.0","Vendor":"v","Name":"a2","Path":")" + a2.Path +
                                   R"(","ShadowedPaths":[")" + a2.ShadowedPaths[0] + R"("]})");
  EXPECT_THAT(*(*list)[0].MarshalJSON(), testing::HasSubstr(R"("Err":"plugin candidate)"));
}

// A plug-in that never answers is killed and listed with why; the others are not held up.
TEST_F(PluginsTest, AHungPluginIsKilledAndListedWithItsError) {
  // exec replaces the shell with sleep, so the process that gets killed is the one that holds the
  // output open.
  Make("cfg/cli-plugins", "norvak-hung.exe", "exec sleep 1000");
  Make("cfg/cli-plugins", "norvak-fine.exe", Meta("0.1.0", "v"));
  auto list = ListPlugins(provider, {}, std::chrono::seconds(2));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // The list is sorted by name, so fine is at 0 and hung at 1.
  EXPECT_FALSE((*list)[0].Err);
  EXPECT_EQ((*list)[1].Name, "hung");
  EXPECT_EQ((*list)[1].Err.Message(), "failed to fetch metadata: no answer within 2s");
}

TEST_F(PluginsTest, GetPluginFindsOneOrSaysNotFound) {
  Make("programfiles/Norvak/cli-plugins", "norvak-one.exe", Meta("0.1.0", "v"));
  auto one = GetPlugin("one", provider, {});
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->Err);
  EXPECT_EQ(one->Vendor, "v");
  // A name no file offers fails the call itself, unlike an invalid plug-in, which would be
  // returned with Err set.
  auto none = GetPlugin("none", provider, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "Error: No such CLI plugin: none");
  EXPECT_TRUE(IsNotFound(none.error()));
  EXPECT_EQ(trimExeSuffix("a.b/c").error().Message(), "path \"a.b/c\" lacks required file extension (.exe)");
}

// Without the variables the machine's known folders are found as the rest of the product finds
// them, and no folder at the file system's root is searched.
TEST_F(PluginsTest, TheMachinesProgramFoldersAreTheKnownFolders) {
  ::unsetenv("ProgramData");
  ::unsetenv("ProgramFiles");
  ::setenv("NORVAK_FOLDERS_ROOT", (dir_ + "/root").c_str(), 1);
  // With both variables unset, the programs folder is expected at .local/programs under
  // NORVAK_FOLDERS_ROOT.
  Make("root/.local/programs/Norvak/cli-plugins", "norvak-installed.exe", Meta("0.1.0", "v"));
  auto installed = GetPlugin("installed", provider, {});
  ::unsetenv("NORVAK_FOLDERS_ROOT");
  // The checks come after the variable is removed, because a failing ASSERT_TRUE leaves the test
  // at once and would keep it set for later tests.
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_EQ(installed->Path, dir_ + "/root/.local/programs/Norvak/cli-plugins/norvak-installed.exe");
}

// A plug-in of our own that answers its hook subcommand by writing back what it was given.
TEST_F(PluginsTest, AHookIsRunWithTheCommandsDataAndTheOriginalCommand) {
  fs::create_directories(dir_ + "/cfg/cli-plugins");
  const std::string path = dir_ + "/cfg/cli-plugins/norvak-hint.exe";
  // The hook branch prints its third argument and the variable with a bar between them, so one
  // comparison checks both. The metadata branch is needed because the test asks GetPlugin for a
  // valid plug-in first.
  std::ofstream(path) << "#!/bin/sh\n"
                         "case \"$1 $2\" in\n"
                         "  norvak-cli-plugin-metadata*) echo '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"us\"}' ;;\n"
                         "  'hint norvak-cli-plugin-hooks') printf '%s|%s' \"$3\" \"$NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND\" ;;\n"
                         "  *) echo \"unexpected: $*\" >&2; exit 3 ;;\n"
                         "esac\n";
  ::chmod(path.c_str(), 0755);
  auto plugin = GetPlugin("hint", provider, {});
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  ASSERT_FALSE(plugin->Err) << plugin->Err.Message();

  HookPluginData data{.RootCmd = "run", .Flags = {{"detach", "true"}, {"name", "web"}}, .CommandError = "exit status 1"};
  auto out = plugin->RunHook(base::Context::Background(), data);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Flags is a std::map, so detach comes before name. The part after the bar is the path by which
  // this test program was started.
  EXPECT_EQ(*out, R"({"RootCmd":"run","Flags":{"detach":"true","name":"web"},"CommandError":"exit status 1"}|)" +
                      std::string(program_invocation_name));

  // A hook that fails, or one cancelled with its context, is the plug-in's error.
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\necho broken >&2\nexit 4\n";
  // Rewriting the file in place keeps its execute permission, and the Plugin found earlier is used
  // again without a new metadata query.
  auto failed = plugin->RunHook(base::Context::Background(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed to execute plugin hook subcommand: exit status 4");
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\nexec sleep 1000\n";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  base::ScopedCancel release(cancel);
  // The context ends after 200 ms while the script would sleep for 1000 seconds, so the failure
  // comes from ending the hook, not from the script.
  EXPECT_FALSE(plugin->RunHook(ctx, {}).ok());
}

}  // namespace
}  // namespace norvak::cli::plugins::manager
