#include "osmason/pkg/guestlink/clitools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvak::osmason::guestlink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A distribution's tree and the tools folder T, both below a folder of the test.
class CliToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("guestlink-clitools-" + std::to_string(getpid()));
    fs::remove_all(dir);
    tools.root = dir + "/distro";
    t = dir + "/cli-tools";
    for (auto f : {"/usr/bin/norvak", "/usr/bin/kubectl", "/usr/local/lib/norvak/cli-plugins/norvak-compose",
                   "/usr/local/lib/norvak/cli-plugins/norvak-builder"}) {
      fs::create_directories(fs::path(t + f).parent_path());
      std::ofstream(t + f) << "tool";
    }
    fs::create_directories(tools.root + "/usr/bin");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string link(const std::string& p) {
    std::error_code ec;
    auto target = fs::read_symlink(tools.root + p, ec);
    return ec ? "" : target.string();
  }

  std::string dir, t;
  CliTools tools;
};

TEST_F(CliToolsTest, PopulateLinksEveryToolAndLeavesTheUsersOwnFiles) {
  std::ofstream(tools.root + "/usr/bin/kubectl") << "the user's own";
  fs::create_symlink("/elsewhere", tools.root + "/usr/bin/norvak");
  // Obsolete links: removed only when they point at their own mirror path in T.
  fs::create_directories(tools.root + "/usr/local/lib/norvak/cli-plugins");
  fs::create_symlink(t + "/usr/local/lib/norvak/cli-plugins/norvak-ecs",
                     tools.root + "/usr/local/lib/norvak/cli-plugins/norvak-ecs");
  fs::create_symlink("/opt/mine", tools.root + "/usr/bin/norvak-compose-v1");

  ASSERT_FALSE(tools.populateCliTools(t, obsoleteLinks()));
  EXPECT_EQ(link("/usr/bin/norvak"), t + "/usr/bin/norvak");  // a link elsewhere is replaced
  EXPECT_EQ(link("/usr/bin/kubectl"), "");                      // a file stays
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tools.root + "/usr/bin/kubectl")));
  EXPECT_EQ(link("/usr/local/lib/norvak/cli-plugins/norvak-builder"), t + "/usr/local/lib/norvak/cli-plugins/norvak-builder");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools.root + "/usr/local/lib/norvak/cli-plugins/norvak-ecs")));
  EXPECT_EQ(link("/usr/bin/norvak-compose-v1"), "/opt/mine");

  // The compose plug-in as a command: an old link to the former place is replaced.
  fs::create_symlink(t + "/usr/local/bin/norvak-compose", tools.root + "/usr/bin/norvak-compose");
  ASSERT_FALSE(tools.symlinkComposePluginToBinDir(t));
  EXPECT_EQ(link("/usr/bin/norvak-compose"), t + "/usr/local/lib/norvak/cli-plugins/norvak-compose");

  // Clean-up removes the links into T, leaves re-pointed links and files and the folders, and
  // reports the unmount of a resources folder that is no mount point.
  fs::remove(tools.root + "/usr/bin/norvak");
  fs::create_symlink("/user/choice", tools.root + "/usr/bin/norvak");
  fs::create_directories(tools.root + kResourcesMount);
  base::Error err = tools.cleanupCliTools(t);
  EXPECT_THAT(err.Message(), HasSubstr("unmounting application resources: unmounting " + tools.root + kResourcesMount));
  EXPECT_EQ(link("/usr/bin/norvak"), "/user/choice");
  EXPECT_EQ(link("/usr/local/lib/norvak/cli-plugins/norvak-builder"), "");
  EXPECT_EQ(link("/usr/bin/norvak-compose"), "");
  EXPECT_TRUE(fs::is_regular_file(tools.root + "/usr/bin/kubectl"));
  EXPECT_TRUE(fs::is_directory(tools.root + "/usr/local/lib/norvak/cli-plugins"));
}

TEST_F(CliToolsTest, TheCredentialHelperIsLinkedThroughTheResourcesMount) {
  // The mount program stands in for WSL's drive mount: it records its arguments.
  std::string recorder = dir + "/mount";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$*\" > " << dir << "/mount.args\n";
  fs::permissions(recorder, fs::perms(0755));
  tools.mountProgram = recorder;
  ASSERT_FALSE(tools.linkCredentialHelper(base::Context::Background(), "C:\\Program Files\\Norvak\\resources"));
  std::ifstream args(dir + "/mount.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "-t drvfs C:\\Program Files\\Norvak\\resources " + tools.root + "/Norvak/host -o noatime");
  EXPECT_EQ(link("/usr/bin/norvak-credential-desktop.exe"), "/Norvak/host/bin/norvak-credential-desktop.exe");

  std::ofstream(recorder) << "#!/bin/sh\necho no drvfs here; exit 32\n";
  base::Error err = tools.linkCredentialHelper(base::Context::Background(), "D:\\r");
  EXPECT_THAT(err.Message(), HasSubstr("mounting resources from D:\\r: " + recorder + " -t drvfs D:\\r " + tools.root +
                                       "/Norvak/host -o noatime: no drvfs here\n"));
}

TEST_F(CliToolsTest, WaitingForTheToolsFolder) {
  auto missing = waitForDirectoryContents(base::Context::Background(), dir + "/none", std::chrono::seconds(5));
  EXPECT_THAT(missing.Message(), HasSubstr("no such file or directory"));
  fs::create_directories(dir + "/empty");
  auto empty = waitForDirectoryContents(base::Context::Background(), dir + "/empty", std::chrono::milliseconds(1));
  // It waited at least its limit; a loaded machine may make that several milliseconds.
  EXPECT_THAT(empty.Message(), HasSubstr("directory " + dir + "/empty is still empty after "));
  EXPECT_THAT(empty.Message(), testing::ContainsRegex("after [1-9][0-9.]*m?s$"));
  EXPECT_FALSE(waitForDirectoryContents(base::Context::Background(), t, std::chrono::seconds(5)));
}

TEST_F(CliToolsTest, GroupIdsFromTheGroupFileOrTheNameItself) {
  std::string groups = dir + "/group";
  std::ofstream(groups) << "#norvak:x:5:\nnorvakx:x:7:\nnorvak:x:1001:alice,bob\n";
  struct Case {
    std::string name;
    int want;
    std::string wantErr;
  };
  for (const auto& c : std::vector<Case>{{"norvak", 1001, ""}, {"norvakx", 7, ""}, {"norv", -1, "group norv not found"},
                                         {"4242", 4242, ""}}) {
    auto got = CliTools::lookupGID(c.name, groups);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace norvak::osmason::guestlink
