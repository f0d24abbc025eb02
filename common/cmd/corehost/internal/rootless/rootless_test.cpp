#include "common/cmd/corehost/internal/rootless/rootless.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/env_testing.h"
#include "standins/wardhold/wardhold_testing.h"

namespace norvak::corehost::rootless {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();

using MemorySettings = engines::testing::MemorySettingsOf<rootlessSettings>;

class FakeUsers : public UserManager {
 public:
  base::Error CheckGroupMembership(const std::string& group) override {
    groups.push_back(group);
    return err;
  }
  base::Error err;
  std::vector<std::string> groups;
};

// The manager against the privileged-service stand-in, whose Windows service state is its WMI row.
class RootlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
    env.Set("NORVAK_ELEVATE", NORVAK_ELEVATE_PATH);
    service = std::make_unique<wardhold::testing::Service>(NORVAK_WARDHOLD_PATH, dir.path());
    env.Set("NORVAK_WMI_DIR", service->WmiDir());
    // The administrator helper starts the service.
    helper = dir.Join("gatewarden");
    std::ofstream(helper) << "#!/bin/sh\n[ \"$1\" = start-service ] || exit 3\nexec '" << NORVAK_WARDHOLD_PATH
                          << "' --pipe '" << service->Pipe() << "' --record " << service->Record() << " --wmi-dir "
                          << service->WmiDir() << " --state-dir " << dir.Join("vm") << " > /dev/null\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    auto endpoint = service->Endpoint();
    endpoint.AdminBinary = helper;
    client = windows::serviceclient::NewClientAt("serviceClientCLI", endpoint, {ipc::WithPingDisabled()});
    manager = std::make_shared<RootlessManager>(settings, settings, windows::wmi::NewWmiInfo(windows::wmi::NewWmiManager()),
                                                client, dialog, users);
  }
  void TearDown() override {
    // A service started through the helper is no child of ours: ask it to go, and let it finish
    // before its folder goes.
    if (!client->Exit(kBg)) service->AwaitRow("Stopped");
  }
  void expectRecovery(const base::Error& err, const errordef::RecoveryPtr& want) {
    ASSERT_TRUE(err);
    EXPECT_EQ(errordef::FindRecovery(err)->Recovery(), want) << err.Message();
  }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::unique_ptr<wardhold::testing::Service> service;
  std::string helper;
  std::shared_ptr<windows::serviceclient::Client> client;
  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  std::shared_ptr<engines::testing::ScriptedDialog> dialog = std::make_shared<engines::testing::ScriptedDialog>();
  std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
  std::shared_ptr<RootlessManager> manager;
};

TEST_F(RootlessTest, ANeedlessServiceIsSetToDemandAndStopped) {
  settings->s.WSLEngineEnabled = true;
  ASSERT_TRUE(service->Start());
  EXPECT_TRUE(manager->IsServiceRunning(kBg));
  ASSERT_FALSE(manager->Configure(kBg));
  EXPECT_EQ(service->Routes(), (std::vector<std::string>{"/windowscontainers/is-running", "/startmode/demand", "/exit"}));
  service->WaitExit();
  EXPECT_FALSE(manager->IsServiceRunning(kBg));
  EXPECT_TRUE(dialog->shown.empty());

  // Not running and not needed: left alone (the only request, is-running, fails).
  ASSERT_FALSE(manager->Configure(kBg));
  EXPECT_EQ(service->Routes().size(), 3u);
}

TEST_F(RootlessTest, HyperVModeWithTheServiceRunningOnlySetsAuto) {
  ASSERT_TRUE(service->Start());
  ASSERT_FALSE(manager->Configure(kBg));
  EXPECT_EQ(service->Routes(), (std::vector<std::string>{"/windowscontainers/is-running", "/startmode/auto"}));
  EXPECT_THAT(users->groups, ElementsAre("norvak-users"));
  EXPECT_TRUE(dialog->shown.empty());
}

TEST_F(RootlessTest, ARequiredServiceIsStartedWhenTheUserAgrees) {
  env.Set("NORVAK_STANDIN_RECORDS", dir.path());
  dialog->answers = {"Start service"};
  ASSERT_FALSE(manager->Configure(kBg));
  ASSERT_EQ(dialog->shown.size(), 1u);
  EXPECT_EQ(dialog->shown[0], "service is not running");
  EXPECT_TRUE(manager->IsServiceRunning(kBg));
  EXPECT_EQ(service->Routes(), std::vector<std::string>{"/startmode/auto"});
  EXPECT_TRUE(std::filesystem::exists(dir.Join("elevate.jsonl")));
}

TEST_F(RootlessTest, TheUsersAnswersAndRefusals) {
  struct Case {
    const char* name;
    bool wsl;
    std::string answer;
    bool deny;
    std::string text;
    errordef::RecoveryPtr recovery;
  };
  std::vector<Case> cases = {
      {"quit", false, "Quit", false, "quit", nullptr},
      {"no window", false, "", false, "configuring privileged service: reporting error to user: no window", nullptr},
      {"elevation refused", false, "Start service", true,
       "configuring privileged service: starting service: starting wardhold: the operating system denied access to "
       "the specified file: user denied admin privileges",
       recovery::NorvakServiceNotRunning},
      {"elevation refused in WSL mode", true, "Start service", true, "", recovery::NorvakServiceNotRunningWSL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->s = {};
    settings->s.WSLEngineEnabled = c.wsl;
    settings->s.AlwaysRunService = true;
    dialog->answers.clear();
    if (!c.answer.empty()) dialog->answers.push_back(c.answer);
    env.Set("NORVAK_ELEVATE_CONSENT", c.deny ? "deny" : "yes");
    base::Error err = manager->Configure(kBg);
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
    if (c.recovery) expectRecovery(err, c.recovery);
    EXPECT_FALSE(manager->IsServiceRunning(kBg));
  }
  EXPECT_TRUE(base::Is(manager->QuitError(), ErrQuit));
  // The window offered the WSL variant of the recovery in WSL mode.
  dialog->answers = {"Continue"};
  settings->s = {};
  settings->s.WSLEngineEnabled = true;
  settings->s.RunWinServiceInWslMode = true;
  ASSERT_FALSE(manager->Configure(kBg));
  EXPECT_FALSE(settings->s.RunWinServiceInWslMode);
  EXPECT_FALSE(manager->IsServiceRunning(kBg));
}

TEST_F(RootlessTest, GroupMembershipDecidesTheRecovery) {
  ASSERT_TRUE(service->Start());
  struct Case {
    base::Error err;
    bool wsl;
    errordef::RecoveryPtr recovery;
  };
  std::vector<Case> cases = {
      {ErrGroupMembershipNotPropagated, false, recovery::NorvakServiceGroupMembershipLogoutRequired},
      {ErrGroupMembershipNotPropagated, true, recovery::NorvakServiceGroupMembershipLogoutRequiredWsl},
      {ErrNotGroupMember, false, recovery::NorvakServiceGroupMembershipMissing},
      {ErrNotGroupMember, true, recovery::NorvakServiceGroupMembershipMissingWSL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    settings->s = {};
    settings->s.WSLEngineEnabled = c.wsl;
    settings->s.AlwaysRunService = true;
    users->err = c.err;
    base::Error err = manager->Configure(kBg);
    EXPECT_EQ(err.Message(), "checking group membership: " + c.err.Message());
    expectRecovery(err, c.recovery);
  }
  users->err = base::Error::New("directory unreachable");
  EXPECT_EQ(manager->Configure(kBg).Message(),
            "configuring privileged service: checking group membership: directory unreachable");
  // Nothing was started or changed.
  for (const auto& r : service->Routes()) EXPECT_EQ(r, "/windowscontainers/is-running");
}

// The system's groups decide, as the user the process runs as: a user outside the group is no
// member, its own primary group is one, and the superuser is a member of any group (nothing
// refuses it the service). Each case runs in a child with that identity.
TEST(SystemUserManager, TheProcesssGroupsDecideAndTheSuperuserIsAlwaysAMember) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to take the other identities";
  struct group* nogroup = getgrgid(65534);
  if (nogroup == nullptr) GTEST_SKIP() << "no group 65534";
  const std::string nobodysGroup = nogroup->gr_name;
  struct Case {
    const char* name;
    bool asNobody;
    std::string group;
    int want;  // 0 member, 1 not a member, 2 another failure
  } cases[] = {
      {"SuperuserAndAMissingGroup", false, "norvak-users-absent", 0},
      {"NobodyAndAMissingGroup", true, "norvak-users-absent", 1},
      {"NobodyAndItsOwnGroup", true, nobodysGroup, 0},
      {"NobodyAndTheSuperusersGroup", true, "root", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      base::Error err = systemUserManager().CheckGroupMembership(c.group);
      _exit(!err ? 0 : base::Is(err, ErrNotGroupMember) ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want);
  }
}

}  // namespace
}  // namespace norvak::corehost::rootless
