/*
 * Exercises the installer from NewCmdlineSetup on temporary directory trees. Each test builds an
 * Install, whose constructor lays out the tools and a plug-in before it creates the installer for
 * that root, and whose destructor deletes the tree. The tests then act through the installer and
 * read the file system back to see which links and files resulted. The fixture leaves the target
 * folder uncreated, so a test that needs it must create it first.
 */
#include "common/pkg/cmdline/cmdline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvak::cmdline {
namespace {

namespace fs = std::filesystem;

// An installation root with its tool and plug-in folders, and a target folder for links.
struct Install {
  Install() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-cmdline-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs the string's own writable
    // buffer. The pointer it returns refers to that buffer and is copied into root.
    root = mkdtemp(tmpl.data());
    bin = root + "/Norvak/resources/bin";
    plugins = root + "/Norvak/resources/cli-plugins";
    target = root + "/target";
    fs::create_directories(bin);
    fs::create_directories(plugins);
    // There is no norvak-credential-osxkeychain among these; the first test relies on that to see
    // a tool without a target reported as missing.
    for (const char* name : {"norvak", "brisco-tool", "norvak-credential-desktop", "kubectl", "translume"}) {
      Executable(bin + "/" + name, "#!/bin/sh\n");
    }
    Executable(plugins + "/norvak-compose", "#!/bin/sh\n");
    auto in = NewCmdlineSetup("", root);
    // The fatal ASSERT macros return from the enclosing function, which a constructor does not
    // allow.
    EXPECT_TRUE(in.ok()) << in.error().Message();
    installer = *in;
  }
  ~Install() { fs::remove_all(root); }
  static void Executable(const std::string& path, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // mode changes and before a test runs the file.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }
  // Gives an empty string both for a missing entry and for one that is not a link, because
  // read_symlink reports either through ec.
  std::string Link(const std::string& name) const {
    std::error_code ec;
    return fs::read_symlink(target + "/" + name, ec).string();
  }
  std::string root, bin, plugins, target;
  std::shared_ptr<CmdlineInstaller> installer;
};

std::vector<std::string> Names(const std::vector<ValidityBinary>& v) {
  std::vector<std::string> out;
  for (const auto& b : v) out.push_back(b.Name);
  return out;
}

TEST(CmdlineInstallerTest, InstallsLinksOnceAndRemovesOnlyLinks) {
  Install i;
  fs::create_directories(i.target);
  fs::create_symlink("/old/norvak-machine", i.target + "/norvak-machine");
  Install::Executable(i.target + "/kubectl", "#!/bin/sh\n");  // a kubectl of the user's own
  ASSERT_FALSE(i.installer->InstallNorvakCommands(i.target));
  EXPECT_EQ(i.Link("norvak"), i.bin + "/norvak");
  EXPECT_EQ(i.Link("norvak-compose"), i.plugins + "/norvak-compose");
  EXPECT_EQ(i.Link("kubectl.norvak"), i.bin + "/kubectl");
  EXPECT_EQ(i.Link("kubectl"), "");  // left to the user's own
  // The planted link dangles, so a plain exists() would follow it and be false even if the link
  // were still there; symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(i.target + "/norvak-machine")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(i.target + "/norvak-credential-osxkeychain")));  // no target

  auto status = i.installer->GetBinariesValidity(i.target, true);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->WrongBinaries.empty());
  EXPECT_EQ(Names(status->MissingBinary), (std::vector<std::string>{"norvak-credential-osxkeychain"}));

  // A directory's modification time changes when an entry is added or removed, so an equal time
  // shows that no link was recreated.
  const auto before = fs::last_write_time(fs::path(i.target));
  ASSERT_FALSE(i.installer->InstallNorvakCommands(i.target));  // nothing to change
  EXPECT_EQ(fs::last_write_time(fs::path(i.target)), before);

  ASSERT_FALSE(i.installer->RemoveNorvakCommands(i.target));
  EXPECT_EQ(i.Link("norvak"), "");
  EXPECT_TRUE(fs::exists(i.target + "/kubectl"));  // a file, not a link: left alone
}

TEST(CmdlineInstallerTest, Validity) {
  Install i;
  // An absent folder is a success with both lists empty, not a folder in which everything is
  // missing.
  auto none = i.installer->GetBinariesValidity(i.root + "/nowhere", true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->WrongBinaries.empty() && none->MissingBinary.empty());

  fs::create_directories(i.target);
  std::ofstream(i.target + "/norvak") << "a copy";
  auto one = i.installer->GetBinariesValidity(i.target, false);
  ASSERT_TRUE(one.ok());
  // A regular file in the place of a link counts as wrong rather than missing, with an empty
  // SymlinkedTo.
  EXPECT_EQ(one->WrongBinaries, (std::vector<ValidityBinary>{{"norvak", i.target + "/norvak", ""}}));
  EXPECT_TRUE(one->MissingBinary.empty());  // only norvak is looked at
  auto all = i.installer->GetBinariesValidity(i.target, true);
  ASSERT_TRUE(all.ok());
  const auto missing = Names(all->MissingBinary);
  EXPECT_NE(std::find(missing.begin(), missing.end(), "norvak-compose"), missing.end());
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "norvak-machine"), missing.end());  // deprecated
  // The plain file fails the check for proper links, yet is enough for the looser check on the
  // next line.
  EXPECT_FALSE(*i.installer->HasNorvakBinariesOnPath(i.target, false));
  EXPECT_TRUE(*i.installer->HasAnyNorvakBinariesOnPath(i.target));
  EXPECT_FALSE(*i.installer->HasAnyNorvakBinariesOnPath(i.root + "/nowhere"));
  EXPECT_FALSE(*i.installer->IsPathWritable(i.target));
  EXPECT_TRUE(i.installer->HasDefaultNorvakSocketSet());
  EXPECT_TRUE(i.installer->GetSocketConfigurationValidity().launchDaemon.Exists);
}

TEST(CmdlineInstallerTest, DevelopmentHomeSkipsTheLinks) {
  Install i;
  ::setenv("DEVHOME", i.root.c_str(), 1);
  // An Error converts to true on failure, so this expects success, although the target folder is
  // not even created.
  EXPECT_FALSE(i.installer->InstallNorvakCommands(i.target));
  ::unsetenv("DEVHOME");
  EXPECT_FALSE(fs::exists(i.target));
}

TEST(CmdlineInstallerTest, PluginVersions) {
  Install i;
  struct Case {
    std::string answer, want, err;
  };
  // 1.2.3 gains the v, while v2.0.0-rc.1+build.5 keeps its own. An absent version is left as a
  // bare v, and 1.02.3 fails because semantic versions allow no leading zeros.
  const std::vector<Case> cases = {
      {R"({"SchemaVersion":"0.1.0","Version":"1.2.3"})", "v1.2.3", ""},
      {R"({"Version":"v2.0.0-rc.1+build.5"})", "v2.0.0-rc.1+build.5", ""},
      {R"({"SchemaVersion":"0.1.0"})", "", "invalid version v"},
      {R"({"Version":"1.02.3"})", "", "invalid version v1.02.3"},
  };
  for (const auto& c : cases) {
    const std::string plugin = i.root + "/norvak-probe";
    // The fake plug-in answers only when its first argument is the metadata subcommand. The answer
    // sits between single quotes in the script, so it must contain none.
    Install::Executable(plugin, "#!/bin/sh\n[ \"$1\" = norvak-cli-plugin-metadata ] && echo '" + c.answer + "'\n");
    auto v = extractCliPluginVersion(plugin);
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok()) << *v;
      EXPECT_EQ(v.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace norvak::cmdline
