/*
 * Checks how aggregates are reduced, nested and searched, how wrappers keep their cause and stack,
 * and which of the concurrent runners wait for their tasks. The concurrency cases make one task
 * fail at once and hold another back, so that returning early and waiting for all give different
 * results.
 */
#include "kubeclusters/pkg/errors/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace norvak::kubeclusters::pkg::errors {
namespace {

TEST(Aggregate, ReducesFlattensAndDropsDuplicateTexts) {
  EXPECT_FALSE(NewAggregate({}));
  EXPECT_FALSE(NewAggregate({Error(), Error()}));
  EXPECT_EQ(NewAggregate({New("a")}).Message(), "a");
  EXPECT_EQ(NewAggregate({New("a"), New("b"), New("a")}).Message(), "[a, b]");
  EXPECT_EQ(NewAggregate({New("a"), New("a")}).Message(), "a");
  // A bare aggregate is flattened; a result of NewAggregate stays one entry.
  Error bare(std::make_shared<Aggregate>(std::vector<Error>{New("x"), New("y")}));
  EXPECT_EQ(Errors(NewAggregate({bare, New("z")})).size(), 3u);
  Error made = NewAggregate({New("x"), New("y")});
  Error outer = NewAggregate({made, New("z")});
  EXPECT_EQ(Errors(outer).size(), 2u);
  // The nested aggregate's wrapper has no message of its own, so its bracketed text appears
  // unchanged as one entry.
  EXPECT_EQ(outer.Message(), "[[x, y], z]");
}

TEST(Aggregate, IsFindsAnyMemberAndWrapsKeepTheirCause) {
  const Error sentinel = base::Error::New("sentinel");
  Error agg = NewAggregate({New("a"), errors::Wrap(sentinel, "context")});
  // The match passes through three layers: the stack wrapper around the aggregate, the aggregate's
  // members, and the "context" wrapper around the sentinel.
  EXPECT_TRUE(base::Is(agg, sentinel));
  EXPECT_FALSE(errors::Wrap(Error(), "x"));
  EXPECT_FALSE(WithStack(Error()));
  Error w = Wrapf(sentinel, "step %d", 2);
  EXPECT_EQ(w.Message(), "step 2: sentinel");
  EXPECT_EQ(Cause(w), sentinel);
  ASSERT_NE(StackTrace(w), nullptr);
  EXPECT_FALSE(StackTrace(w)->Frames().empty());
}

TEST(Concurrent, AggregateWaitsForAllAndUntilErrorReturnsTheFirstFailure) {
  EXPECT_FALSE(AggregateConcurrent({[] { return Error(); }, [] { return Error(); }}));
  Error one = New("one");
  EXPECT_EQ(AggregateConcurrent({[] { return Error(); }, [one] { return one; }}), one);
  Error two = AggregateConcurrent({[] { return New("a"); }, [] { return Error(); }, [] { return New("b"); }});
  EXPECT_EQ(Errors(two).size(), 2u);
  // Shared ownership lets the spinning task read the flag even after this test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The second task cannot finish until release is set below, so this call returns only if it does
  // not wait for that task.
  Error first = UntilErrorConcurrent({[] { return New("fails"); }, [release] {
                                        while (!*release) std::this_thread::yield();
                                        return Error();
                                      }});
  EXPECT_EQ(first.Message(), "fails");
  *release = true;
  EXPECT_FALSE(UntilErrorConcurrent({[] { return Error(); }}));

  // The first failure, returned only once the slower task that borrows the caller's value ended.
  int borrowed = 0;
  Error firstOfAll = FirstErrorConcurrent({[] { return New("fails"); }, [&borrowed] {
                                             // The delay makes "later" arrive second and sets
                                             // borrowed late, so reading 1 below shows the call
                                             // waited.
                                             std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                             borrowed = 1;
                                             return New("later");
                                           }});
  EXPECT_EQ(firstOfAll.Message(), "fails");
  EXPECT_EQ(borrowed, 1);
  EXPECT_FALSE(FirstErrorConcurrent({[] { return Error(); }}));
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::errors
