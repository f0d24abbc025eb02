/*
 * Checks that callers asking for one key during a run share that run and its progress, and that a
 * cached group keeps failures only when told to. Two channels order the shared run: written
 * reports that the first record is out, and step holds the operation open while a second caller
 * joins. The progress is read back only after both callers have returned.
 */
#include "buildengine/util/flightcontrol/flightcontrol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"

namespace norvak::buildengine::util::flightcontrol {
namespace {

// The loop ends only when a Read fails, so a reader passed here needs a stream that comes to an
// end.
std::vector<std::string> readAll(progress::Reader& r) {
  std::vector<std::string> ids;
  for (;;) {
    auto batch = r.Read(base::Context::Background());
    if (!batch.ok()) break;
    for (const auto& p : *batch) ids.push_back(p->ID);
  }
  return ids;
}

TEST(Group, WaitersShareOneRunAndItsProgress) {
  Group<int> g;
  // The buffer of one lets the run signal without waiting, while step has none, so its Send pairs
  // with the Recv inside the run.
  base::Channel<int> step(0), written(1);
  std::atomic<int> runs{0};
  auto op = [&](const base::Context& ctx) -> base::Result<int> {
    ++runs;
    auto [w, found, wctx] = progress::NewFromContext(ctx);
    EXPECT_TRUE(found);
    w->Write("before", std::make_shared<int>(1)).IgnoreError();
    written.Send(1).IgnoreError();
    step.Recv();
    w->Write("after", std::make_shared<int>(2)).IgnoreError();
    return 42;
  };
  auto [r1, ctx1, cancel1] = progress::NewContext(base::Context::Background());
  auto [r2, ctx2, cancel2] = progress::NewContext(base::Context::Background());
  std::optional<base::Result<int>> out1, out2;
  std::thread t1([&, ctx = ctx1] { out1.emplace(g.Do(ctx, "builder", op)); });
  ASSERT_TRUE(written.Recv());
  std::thread t2([&, ctx = ctx2] { out2.emplace(g.Do(ctx, "builder", op)); });
  // The operation is still held at step.Recv; the pause gives the second thread time to join it
  // rather than find it over.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(step.Send(1));
  t1.join();
  t2.join();
  ASSERT_TRUE(out1->ok() && out2->ok());
  EXPECT_EQ(**out1, 42);
  EXPECT_EQ(**out2, 42);
  EXPECT_EQ(runs, 1);
  cancel1(base::ErrCanceled);
  cancel2(base::ErrCanceled);
  // The late waiter got what was written before it came, then the rest.
  EXPECT_EQ(readAll(*r1), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(readAll(*r2), (std::vector<std::string>{"before", "after"}));
}

TEST(CachedGroup, KeepsSuccessesAndFailuresOnlyWhenAsked) {
  CachedGroup<int> g;
  int calls = 0;
  auto fail = [&](const base::Context&) -> base::Result<int> {
    ++calls;
    return base::Error::New("broken");
  };
  EXPECT_FALSE(g.Do(base::Context::Background(), "", fail).ok());
  EXPECT_FALSE(g.Do(base::Context::Background(), "", fail).ok());
  // Neither failure was kept, so the operation ran both times.
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(g.Do(base::Context::Background(), "", [](const base::Context&) -> base::Result<int> { return 5; }).ok());
  // A cached success is returned whatever the operation.
  auto again = g.Do(base::Context::Background(), "", fail);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 5);

  CachedGroup<int> errors;
  errors.CacheError = true;
  // The fail lambda counts through this same variable; from 0, one real run and one cached answer
  // leave it at 1.
  calls = 0;
  EXPECT_FALSE(errors.Do(base::Context::Background(), "k", fail).ok());
  EXPECT_EQ(errors.Do(base::Context::Background(), "k", fail).error().Message(), "broken");
  EXPECT_EQ(calls, 1);
}

TEST(Group, RetryTimeoutText) { EXPECT_EQ(RetryTimeout().Message(), "flightcontrol: exceeded retry timeout"); }

}  // namespace
}  // namespace norvak::buildengine::util::flightcontrol
