#include "common/pkg/windows/serviceclient/serviceclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "standins/wardhold/wardhold_testing.h"

namespace norvak::windows::serviceclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
    env.Set("NORVAK_ELEVATE", NORVAK_ELEVATE_PATH);
    env.Set("NORVAK_STANDIN_RECORDS", dir.path());
    service = std::make_unique<wardhold::testing::Service>(NORVAK_WARDHOLD_PATH, dir.path());
  }
  std::shared_ptr<Client> client(std::string admin = "") {
    Endpoint e = service->Endpoint();
    e.AdminBinary = std::move(admin);
    return NewClientAt("serviceClientCLI", e, {ipc::WithPingDisabled()});
  }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::unique_ptr<wardhold::testing::Service> service;
};

TEST_F(ServiceClientTest, EveryOperationReachesItsRoute) {
  ASSERT_TRUE(service->Start());
  auto c = client();
  struct Case {
    const char* route;
    std::function<base::Error()> call;
  };
  std::vector<Case> cases = {
      {"/dns/refresh-hosts", [&] { return c->DNSRefreshHosts(kBg); }},
      {"/dns/refresh-hosts", [&] { return c->WindowsContainersUpdateHosts(kBg); }},
      {"/startmode/demand", [&] { return c->StartMode(kBg, "demand"); }},
      {"/hyperv/stop", [&] { return c->HyperVStop(kBg); }},
      {"/hyperv/destroy", [&] { return c->HyperVDestroy(kBg, dir.Join("data"), true); }},
      {"/windowscontainers/stop", [&] { return c->WindowsContainersStop(kBg); }},
      {"/windowscontainers/destroy", [&] { return c->WindowsContainersDestroy(kBg); }},
      {"/registryaccess/download", [&] { return c->DownloadAndCachePolicy(kBg, true, "4.1", "u", "http://p:3128", "t"); }},
  };
  std::vector<std::string> want;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.route);
    EXPECT_FALSE(k.call());
    want.push_back(k.route);
  }
  EXPECT_EQ(service->Routes(), want);
  EXPECT_THAT(service->Bodies("/hyperv/destroy")[0], HasSubstr(R"("body":{"dataFolder":")"));
  std::string policy = service->Bodies("/registryaccess/download")[0];
  for (const char* member : {R"("Stage":true)", R"("HTTPProxy":"http://p:3128")", R"("AppVersion":"4.1")",
                             R"("UserID":"u")"}) {
    EXPECT_THAT(policy, HasSubstr(member));
  }
  EXPECT_EQ(c->ServiceName(), "wardhold");
}

TEST_F(ServiceClientTest, AnswersAreDecoded) {
  service->SetHost(R"({"features": {"Microsoft-Hyper-V": "enabled", "Containers": "disabled"},
                       "virtualization": {"VmmsServiceAvailable": true, "VmmsServiceError": "vmms broke"},
                       "bootloader": "x\n  hypervisorlaunchtype   Off \n", "policyExitCode": 3})");
  ASSERT_TRUE(service->Start());
  auto c = client();
  auto missing = c->CheckWindowsFeatures(kBg, {{"Microsoft-Hyper-V", "Hyper-V Platform"},
                                               {"Containers", "Containers"},
                                               {"Nope", "Not here"}});
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_THAT(missing->NotEnabled, ElementsAre(Feature{"Containers", "Containers"}));
  EXPECT_THAT(missing->NotAvailable, ElementsAre(Feature{"Nope", "Not here"}));
  auto [virt, err] = c->CheckVirtualization(kBg);
  ASSERT_FALSE(err);
  EXPECT_TRUE(virt.VmmsServiceAvailable);
  EXPECT_EQ(virt.VmmsServiceError, "vmms broke");
  auto boot = c->Bootloader(kBg);
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(boot->HypervisorLaunchType, "off");
  EXPECT_EQ(c->DownloadAndCachePolicy(kBg, false, "", "", "", "").Message(), "privileged helper tool failed: 3");
  auto [running, runErr] = c->IsWindowsContainersServiceRunning(kBg);
  EXPECT_FALSE(runErr);
  EXPECT_FALSE(running);
}

TEST_F(ServiceClientTest, FailedRequestsComeBackWithZeroAnswers) {
  // Nothing serves the pipe.
  auto c = client();
  auto [virt, err] = c->CheckVirtualization(kBg);
  EXPECT_TRUE(err);
  EXPECT_FALSE(virt.HypervisorPresent);
  auto [running, runErr] = c->IsWindowsContainersServiceRunning(kBg);
  EXPECT_TRUE(runErr);
  EXPECT_FALSE(running);
  EXPECT_THAT(c->Bootloader(kBg).error().Message(), HasSubstr("getting bootloader configuration: "));
}

// A program of another account that took the pipe's name first receives nothing: the client
// checks who serves the pipe before it writes its request.
TEST_F(ServiceClientTest, ASquatterOnThePipeGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  auto socketPath = platform::PipeSocketPath(service->Pipe());
  ASSERT_TRUE(socketPath.ok());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath->c_str(), sizeof addr.sun_path - 1);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    // The peer credentials a client sees are those of the process that listens.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(1);
    if (::listen(s, 4) != 0) _exit(1);
    (void)::write(ready[1], "x", 1);
    long total = 0;
    for (int i = 0; i < 2; i++) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      int c = ::accept(s, nullptr, nullptr);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
      ::close(c);
    }
    (void)::write(report[1], &total, sizeof total);
    _exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  auto c = client();
  base::Error err = c->HyperVCreate(kBg, 2, "/secret/folder", 1024, 2048);
  EXPECT_THAT(err.Message(), HasSubstr("refusing the server of"));
  EXPECT_THAT(err.Message(), HasSubstr("uid 65534"));
  EXPECT_TRUE(c->Ping(kBg));
  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
  ::waitpid(squatter, nullptr, 0);
  ::close(report[0]);
  ::close(ready[0]);
  ::unlink(socketPath->c_str());
}

TEST_F(ServiceClientTest, StartServiceElevatesTheHelperAndWaitsForThePipe) {
  // The administrator helper: starts the service when asked to.
  std::string helper = dir.Join("gatewarden");
  std::string program = NORVAK_WARDHOLD_PATH;
  std::ofstream(helper) << "#!/bin/sh\n[ \"$1\" = start-service ] || exit 3\nexec '" << program << "' --pipe '"
                        << service->Pipe() << "' --state-dir " << dir.Join("vm") << " --wmi-dir " << service->WmiDir()
                        << " > /dev/null\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  auto c = client(helper);
  ASSERT_FALSE(c->StartService(kBg));
  EXPECT_FALSE(c->Ping(kBg));
  ASSERT_FALSE(c->Exit(kBg));
  service->AwaitRow("Stopped");

  env.Set("NORVAK_ELEVATE_CONSENT", "deny");
  auto start = std::chrono::steady_clock::now();
  base::Error err = c->StartService(kBg);
  EXPECT_TRUE(base::Is(err, ErrUserDeniedAdminPrivileges)) << err.Message();
  EXPECT_EQ(err.Message(),
            "starting wardhold: the operating system denied access to the specified file: user denied admin privileges");
  // Refused at once: no wait for a service that will not come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ParseBootloader, LastLineWinsAndValuesAreChecked) {
  struct Case {
    std::string listing, want, error;
  };
  std::vector<Case> cases = {
      {"hypervisorlaunchtype on\nhypervisorlaunchtype     AUTO  ", "auto", ""},
      {"identifier {current}\r\n  hypervisorlaunchtype Off\r\n", "off", ""},
      {"hypervisorlaunchtype\n", "", "no hypervisorlaunchtype in bootloader: hypervisorlaunchtype\n"},
      {"nothing here", "", "no hypervisorlaunchtype in bootloader: nothing here"},
      {"HypervisorLaunchType on", "", "no hypervisorlaunchtype in bootloader: HypervisorLaunchType on"},
      {"hypervisorlaunchtype sometimes", "", "unable to parse hypervisorlaunchtype: sometimes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    auto got = ParseBootloader(c.listing);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->HypervisorLaunchType, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace norvak::windows::serviceclient
