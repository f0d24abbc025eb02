#include "common/cmd/corehost/internal/sys/sys.h"

#include <gtest/gtest.h>

#include <set>

#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::sys {
namespace {

class flags : public features::Query {
 public:
  explicit flags(std::set<std::string> on) : on(std::move(on)) {}
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override { return on.count(name) > 0; }
  std::set<std::string> on;
};

// Answers with the given result and remembers the flag it was asked with.
class updater : public WslUpdater {
 public:
  explicit updater(base::Result<bool> answer) : answer(std::move(answer)) {}
  base::Result<bool> UpdateRequired(const base::Context&, bool useMinimumVersion) override {
    asked.push_back(useMinimumVersion);
    return answer;
  }
  base::Result<bool> answer;
  std::vector<bool> asked;
};

TEST(CheckWslUpdateRequired, AsksANewUpdaterWithTheMinimumVersionFlag) {
  struct Case {
    std::string name;
    std::set<std::string> on;
    base::Result<bool> answer;
    bool flag;
  } cases[] = {
      {"flag on, update needed", {"MinimumWSLVersion"}, true, true},
      {"flag off, up to date", {"SomethingElse"}, false, false},
      {"the updater's error", {}, base::Result<bool>(base::Error::New("wsl.exe --version not supported")), false},
  };
  auto& captured = logger::testing::CapturedLog::Get();
  for (const auto& c : cases) {
    flags features(c.on);
    int made = 0;
    std::shared_ptr<updater> last;
    (void)captured.Take();
    auto got = CheckWslUpdateRequired(base::Context::Background(), features, [&] {
      ++made;
      last = std::make_shared<updater>(c.answer);
      return last;
    });
    EXPECT_EQ(made, 1) << c.name;
    EXPECT_EQ(last->asked, std::vector<bool>{c.flag}) << c.name;
    ASSERT_EQ(got.ok(), c.answer.ok()) << c.name;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.answer) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.answer.error().Message()) << c.name;
    }
    EXPECT_EQ(captured.Matching("Checking if a WSL update is required").size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace norvak::corehost::sys
