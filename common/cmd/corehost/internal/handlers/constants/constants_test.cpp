#include "common/cmd/corehost/internal/handlers/constants/constants.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/backend/constants/constants.h"

namespace norvak::corehost::handlers::constants {
namespace {

using JSON = base::json::Any;

class ConstantsRoute : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    handler.askpassBinary = [] { return std::string(R"(C:\Program Files\Norvak\resources\credbeacon.exe)"); };
    handler.norvakBinary = [this]() -> base::Result<std::string> {
      if (binaryErr) return binaryErr;
      return std::string(R"(C:\Program Files\Norvak\resources\bin\norvak.exe)");
    };
    Start({&handler}, "constants-route");
  }
  base::Result<std::vector<PluginCandidate>> plugins = std::vector<PluginCandidate>{};
  base::Error binaryErr;
  Handler handler{[this](const base::Context&) { return plugins; }};
};

TEST_F(ConstantsRoute, AnswersTheProgramPathsToAnyCaller) {
  CheckAccess({{"GET", "/constants", ""}});
  struct Case {
    base::Result<std::vector<PluginCandidate>> plugins;
    std::string askmate;
  } cases[] = {
      {std::vector<PluginCandidate>{}, "norvak"},
      {std::vector<PluginCandidate>{{"ask", "/p/ask", {}}, {"askmate2", "/p/askmate2", {}}}, "norvak"},
      // A candidate that failed its own validation still gives its path.
      {std::vector<PluginCandidate>{{"askmate", R"(C:\plugins\norvak-askmate.exe)", base::Error::New("bad metadata")}},
       R"(C:\plugins\norvak-askmate.exe)"},
  };
  for (const auto& c : cases) {
    plugins = c.plugins;
    auto a = Curl("GET", "/constants", "", true);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json(), JSON({{"askpassBinary", R"(C:\Program Files\Norvak\resources\credbeacon.exe)"},
                              {"norvakAskmateBinary", c.askmate},
                              {"norvakBinary", R"(C:\Program Files\Norvak\resources\bin\norvak.exe)"}}));
  }
  EXPECT_EQ(Client()->GetConstants(base::Context::Background()).value().NorvakAskmateBinary,
            R"(C:\plugins\norvak-askmate.exe)");
}

TEST_F(ConstantsRoute, AnyFailingStepAnswers500WithNothingPartial) {
  plugins = base::Error::New("reading plug-in folders: denied");
  auto a = Curl("GET", "/constants");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "reading plug-in folders: denied");
  plugins = std::vector<PluginCandidate>{};
  binaryErr = base::Error::New("no installation folder");
  a = Curl("GET", "/constants");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "no installation folder");
}

}  // namespace
}  // namespace norvak::corehost::handlers::constants
