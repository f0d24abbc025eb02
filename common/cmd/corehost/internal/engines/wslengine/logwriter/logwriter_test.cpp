#include "common/cmd/corehost/internal/engines/wslengine/logwriter/logwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testmain/threads.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::engines::wslengine::logwriter {
namespace {

using ::testing::ElementsAreArray;

TEST(LogWriterWithScanner, HandsWholeLinesToTheCallbackBeforeTheLogSeesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> beforeClose, afterClose;
  };
  const std::vector<Case> cases = {
      {"a line ends at its newline", {"a\nb"}, {"a"}, {"a", "b"}},
      {"a line split over writes arrives whole", {"a\nb", "c\n"}, {"a", "bc"}, {"a", "bc"}},
      {"a lone newline is an empty line", {"\n"}, {""}, {""}},
      {"a carriage return stays in the line", {"x\r\n"}, {"x\r"}, {"x\r"}},
      {"nothing written calls nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    auto w = NewLogWriterWithScanner("logwriter-test", [&](const std::string& l) { seen.push_back(l); });
    for (const std::string& p : c.writes) {
      auto [n, err] = w->Write(p);
      EXPECT_EQ(n, p.size());
      EXPECT_FALSE(err);
    }
    EXPECT_THAT(seen, ElementsAreArray(c.beforeClose));
    EXPECT_FALSE(w->Close());
    EXPECT_THAT(seen, ElementsAreArray(c.afterClose));
  }
}

// Each line is logged as it is written, and no thread waits for more; the close logs what is
// left of the last line.
TEST(LogWriterWithScanner, TheLoggerGetsEachLineAsItIsWrittenWithoutAThreadOfItsOwn) {
  auto& log = logger::testing::CapturedLog::Get();
  log.Take();
  {
    auto w = NewLogWriterWithScanner("logwriter-test", [](const std::string&) {});
    w->Write("first li").IgnoreError();
    w->Write("ne\nsecond line\nunfinished").IgnoreError();
    EXPECT_THAT(log.Matching("second line"), ::testing::SizeIs(1));
    EXPECT_THAT(log.Matching("unfinished"), ::testing::IsEmpty());
    EXPECT_THAT(testmain::ThreadsNamed({"logwriter"}), ::testing::IsEmpty());
    EXPECT_FALSE(w->Close());
    // A write after the close fails instead of vanishing.
    EXPECT_TRUE(w->Write("late\n").second);
  }
  EXPECT_THAT(log.Matching("first line"), ::testing::SizeIs(1));
  EXPECT_THAT(log.Matching("second line"), ::testing::SizeIs(1));
  EXPECT_THAT(log.Matching("unfinished"), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::logwriter
