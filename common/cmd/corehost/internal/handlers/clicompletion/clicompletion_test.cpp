#include "common/cmd/corehost/internal/handlers/clicompletion/clicompletion.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/ipc/session.h"

namespace norvak::corehost::handlers::clicompletion {
namespace {

class fakeInstaller : public CompletionInstaller, public CmdlineConfiguration {
 public:
  base::Error InstallCompletions(const base::Context&) override {
    installs++;
    return err;
  }
  base::Result<Status> InstallStatus(const base::Context&) override {
    if (err) return err;
    return status;
  }
  std::shared_ptr<CompletionInstaller> ShellCompletion() override { return self.lock(); }

  std::weak_ptr<fakeInstaller> self;
  int installs = 0;
  Status status;
  base::Error err;
};

class CompletionRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    installer->self = installer;
  }
  std::shared_ptr<fakeInstaller> installer = std::make_shared<fakeInstaller>();
  Handler handler{installer};
  Handler missing{nullptr};
};

TEST_F(CompletionRoutes, HostCallersInstallAndReadTheStatus) {
  Start({&handler}, "completion-present");
  CheckAccess({{"POST", "/clicompletion/install", "", 200, 403}, {"GET", "/clicompletion/status", "", 200, 403}});
  EXPECT_EQ(installer->installs, 1);
  // An installer that installs nothing reports empty texts and no reason.
  EXPECT_EQ(Curl("GET", "/clicompletion/status").body, R"({"completionPath":"","shell":"","status":""})");
  installer->status = {"/home/u/.bash_completion.d/norvak", backend::clicompletion::ErrorCode("no-bash"), "bash",
                       "not-installed"};
  auto client = Client();
  EXPECT_EQ(client->GetCliCompletionsStatus(base::Context::Background()).value(), installer->status);
  EXPECT_FALSE(client->InstallCliCompletions(base::Context::Background()));
}

TEST_F(CompletionRoutes, FailuresKeepTheirStatus) {
  struct Case {
    std::string pipe;
    base::Error err;
    int status;
    std::string message;
  } cases[] = {
      {"completion-absent", {}, 500, "cli completions are not supported"},
      {"completion-present", base::Error::New("no shell"), 500, "no shell"},
      {"completion-present", base::Error(std::make_shared<ipc::IPCError>(base::Error::New("busy"), 409, "")), 409,
       "busy"},
  };
  Start({&missing}, "completion-absent");
  Start({&handler}, "completion-present");
  for (const auto& c : cases) {
    installer->err = c.err;
    pipe_ = c.pipe;
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/clicompletion/install"}, {"GET", "/clicompletion/status"}}) {
      auto a = Curl(method, target);
      EXPECT_EQ(a.status, c.status) << c.pipe << " " << target;
      EXPECT_EQ(a.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::clicompletion
