#include "common/cmd/corehost/internal/services/services.h"

#include <gtest/gtest.h>

#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::services {
namespace {

struct choosing : report::ErrorReporter {
  explicit choosing(base::Result<std::string> answer) : answer(std::move(answer)) {}
  base::Result<std::string> ReportErrorToUser(const base::Context&, const base::Error& err) override {
    shown.push_back(err.Message());
    return answer;
  }
  base::Result<std::string> answer;
  std::vector<std::string> shown;
};

TEST(ServicesTest, RecoveryOfAFailedTask) {
  const base::Error recoverable = errs().WithRecovery(base::Error::New("pipe broke"), recovery::VMHasShutdown);
  const base::Error plain = base::Error::New("pipe broke");
  struct Case {
    std::string name;
    base::Error failure;
    base::Result<std::string> answer;
    int wantRuns;
    bool wantError;
    bool wantCancel;
  } cases[] = {
      {"RestartRunsAgain", recoverable, std::string("Restart"), 2, false, false},
      {"ContinueEndsQuietly", recoverable, std::string("Continue"), 1, false, false},
      {"QuitStopsTheBackend", recoverable, std::string("Quit"), 1, true, true},
      {"WindowFailed", recoverable, base::Result<std::string>(base::Error::New("no window")), 1, true, false},
      {"NoRecoveryNoWindow", plain, std::string("Restart"), 1, true, false},
      {"CancellationPassesUnwrapped", base::ErrCanceled, std::string("Restart"), 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    auto reporter = std::make_shared<choosing>(c.answer);
    s.ErrorReporter = reporter;
    bool cancelled = false;
    s.CancelBackend = [&](base::Error) { cancelled = true; };
    int runs = 0;
    // Fails once; a restarted run ends cleanly.
    auto run = [&](const base::Context&) { return ++runs == 1 ? c.failure : base::Error(); };
    base::Error err = s.runRecovering(base::Context::Background(), "Backend API", run);
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << err.Message();
    EXPECT_EQ(cancelled, c.wantCancel);
    if (c.failure == plain) {
      EXPECT_TRUE(reporter->shown.empty());
    }
    if (c.failure == base::ErrCanceled) {
      EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    } else if (err) {
      EXPECT_EQ(err.Message(), "Backend API: pipe broke");
    }
  }
}

TEST(ServicesTest, TablesKeepTheirOrderAndShutdownBeforeStartIsQuiet) {
  paths::Init(paths::ModeHost);
  Services s;
  std::vector<std::string> vital;
  for (auto& t : s.vital()) vital.push_back(t.Name);
  EXPECT_EQ(vital, (std::vector<std::string>{"Backend API", "Backend API for the VM",
                                             "usernet ethernet tunnelry protocol", "Socket Forward", "VM control init",
                                             "VM logs reader"}));
  auto ordinary = s.list();
  ASSERT_FALSE(ordinary.empty());
  EXPECT_EQ(ordinary.front().Name, "Norvak API Proxy");
  EXPECT_EQ(ordinary[1].Name, "CLI API server");
  EXPECT_EQ(ordinary.back().Name, "Development environments server");
  EXPECT_FALSE(s.Shutdown());
}

}  // namespace
}  // namespace norvak::corehost::services
