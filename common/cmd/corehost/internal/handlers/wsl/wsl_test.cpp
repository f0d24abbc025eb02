/*
 * Runs the WSL distribution routes over a lister held in memory and settings changed through the
 * content loader, and checks the JSON they answer. SetUp fills the lister with six distributions
 * and starts the handler on it. The tests then change the lister or the settings between requests,
 * and the next answer must show the change. An error set in the lister has to come back as a 500
 * that carries its text.
 */
#include "common/cmd/corehost/internal/handlers/wsl/wsl.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::wsl {
namespace {

using JSON = base::json::Any;

class fixedLister : public DistroLister {
 public:
  base::Result<DistroMap> ListDistros(const base::Context&) override {
    if (err) return err;
    return distros;
  }
  DistroMap distros;
  base::Error err;
};

class WslRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // The last number tells Legacy from the others: with 1 there it is missing from the answers,
    // as are both norvak-desktop entries, so three of the six remain.
    for (Distro d : {Distro{true, "Ubuntu", "Running", 2}, Distro{false, "Debian", "Stopped", 2},
                     Distro{false, "Legacy", "Stopped", 1}, Distro{false, "norvak-desktop", "Running", 2},
                     Distro{false, "norvak-desktop-data", "Stopped", 2}, Distro{false, "alpine", "Stopped", 2}}) {
      lister->distros[d.Name] = d;
    }
    factory = component::NewFactory(loader);
    handler = NewHandler(lister, factory);
    Start({handler.get()}, "wsl-routes");
  }
  std::shared_ptr<fixedLister> lister = std::make_shared<fixedLister>();
  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<Handler> handler;
};

TEST_F(WslRoutes, ListsSortedByBytesForAnyCaller) {
  CheckAccess({{"GET", "/wsl/distros", ""}, {"GET", "/wsl/distros/integrated", ""}});
  // Byte order puts capitals before small letters, so alpine comes after Ubuntu.
  EXPECT_EQ(Curl("GET", "/wsl/distros", "", true).body, R"(["Debian","Ubuntu","alpine"])");
  // Names match by exact case: ubuntu selects nothing in the last row, and Ubuntu is there only as
  // the default distribution. Gone is not in the lister, so it is dropped.
  struct Case {
    bool enableDefault;
    std::vector<std::string> integrated;
    std::string answer;
  } cases[] = {
      {false, {}, "[]"},
      {false, {"Debian", "Legacy", "Gone", "norvak-desktop"}, R"(["Debian"])"},
      {true, {"Debian", "Legacy"}, R"(["Debian","Ubuntu"])"},
      {true, {"alpine", "ubuntu"}, R"(["Ubuntu","alpine"])"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(loader->Update({{"EnableIntegrationWithDefaultWslDistro", JSON(c.enableDefault)},
                                 {"IntegratedWslDistros", JSON(c.integrated)}},
                                "test"));
    EXPECT_EQ(Curl("GET", "/wsl/distros/integrated").body, c.answer);
  }
  // The settings of the last row are still in force here.
  auto client = Client();
  EXPECT_EQ(client->GetWslIntegratedDistros(base::Context::Background()).value(),
            (std::vector<std::string>{"Ubuntu", "alpine"}));
  EXPECT_EQ(client->GetWslDistros(base::Context::Background()).value().size(), 3u);
}

TEST_F(WslRoutes, NoDistributionsAnswerAnEmptyListAndFailures500) {
  lister->distros.clear();
  EXPECT_EQ(Curl("GET", "/wsl/distros").body, "[]");
  EXPECT_EQ(Curl("GET", "/wsl/distros/integrated").body, "[]");
  lister->err = base::Error::New("listing WSL distros: exit status 5");
  for (std::string target : {"/wsl/distros", "/wsl/distros/integrated"}) {
    auto a = Curl("GET", target);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.Message(), "listing WSL distros: exit status 5");
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::wsl
