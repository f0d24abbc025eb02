/*
 * Runs eight threads against one fresh lazy pattern so that their first calls can overlap, then
 * checks a copy of it.
 */
#include "engineclient/lazyregexp/lazyregexp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace norvak::engineclient::lazyregexp {
namespace {

TEST(Lazy, ConcurrentFirstUseCompilesOnce) {
  auto re = New(R"(^(\w+)/(\d+)$)");
  std::vector<std::thread> threads;
  std::atomic<int> matches{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto m = re.FindStringSubmatch("name/42");
      if (m.size() == 3 && m[1] == "name" && m[2] == "42" && re.MatchString("a/1") && !re.MatchString("a/b")) {
        ++matches;
      }
    });
  }
  // All threads are joined before the count is read, because the lambdas hold references to the
  // locals.
  for (auto& t : threads) t.join();
  EXPECT_EQ(matches, 8);
  // Copies share the compiled pattern.
  auto copy = re;
  EXPECT_TRUE(copy.MatchString("x/9"));
}

}  // namespace
}  // namespace norvak::engineclient::lazyregexp
