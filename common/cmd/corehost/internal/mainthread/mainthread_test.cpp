#include "common/cmd/corehost/internal/mainthread/mainthread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace norvak::corehost::mainthread {
namespace {

TEST(MainThreadTest, QueuedWorkRunsOnTheCallingThreadInOrder) {
  auto runner = New();
  const pthread_t caller = pthread_self();
  std::vector<int> order;
  bool onCaller = true;
  base::Error err = runner->Run([&] {
    for (int i = 0; i < 3; ++i) runner->Go([&, i] {
      order.push_back(i);
      onCaller = onCaller && pthread_equal(pthread_self(), caller);
    });
    base::Error waited = runner->Wait([&] { return base::Error::New("from main"); });
    EXPECT_EQ(waited.Message(), "from main");
    return base::Error::New("backend ended");
  });
  EXPECT_EQ(err.Message(), "backend ended");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onCaller);
  // One runner per process.
  EXPECT_THROW(New(), base::Panic);
}

}  // namespace
}  // namespace norvak::corehost::mainthread
