// The sinks: fan-out with closed sinks dropped, configuration and closing, the consumer
// channel, the filter and the queue's hand-off.
#include "osmason/pkg/init/events/events.h"

#include <gtest/gtest.h>

#include <atomic>

namespace norvak::osmason::init::events {
namespace {

// Records what it is given; answers with a scripted error.
class Recorder : public Sink {
 public:
  base::Error Write(const Event& e) override {
    std::lock_guard l(m);
    got.push_back(std::any_cast<int>(e));
    return answer;
  }
  base::Error Close() override {
    closes++;
    return {};
  }
  std::vector<int> Got() {
    std::lock_guard l(m);
    return got;
  }
  std::mutex m;
  std::vector<int> got;
  base::Error answer;
  std::atomic<int> closes{0};
};

TEST(Broadcaster, AClosedSinkIsDroppedAndTheOthersStillGetTheEvent) {
  Broadcaster b;
  auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>(), third = std::make_shared<Recorder>();
  first->answer = ErrSinkClosed;
  third->answer = base::Error::New("slow down");  // logged; the sink stays
  for (const auto& s : {first, second, third}) ASSERT_FALSE(b.Add(s));
  ASSERT_FALSE(b.Add(second));     // once only
  ASSERT_FALSE(b.Remove(std::make_shared<Recorder>()));  // not there: no error
  ASSERT_FALSE(b.Write(1));
  ASSERT_FALSE(b.Write(2));
  ASSERT_FALSE(b.Close());  // waits for the run task: every write has been delivered
  EXPECT_EQ(std::vector<int>{1}, first->Got());
  EXPECT_EQ((std::vector<int>{1, 2}), second->Got());
  EXPECT_EQ((std::vector<int>{1, 2}), third->Got());
  EXPECT_EQ(0, first->closes);
  EXPECT_EQ(1, second->closes);
}

TEST(Broadcaster, RemovedSinksGetNothingAndEverythingFailsAfterClose) {
  Broadcaster b;
  auto s = std::make_shared<Recorder>();
  ASSERT_FALSE(b.Add(s));
  ASSERT_FALSE(b.Remove(s));
  ASSERT_FALSE(b.Write(1));
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.Close());
  EXPECT_TRUE(s->Got().empty());
  EXPECT_EQ(ErrSinkClosed, b.Write(2));
  EXPECT_EQ(ErrSinkClosed, b.Add(s));
  EXPECT_EQ(ErrSinkClosed, b.Remove(s));
}

TEST(Channel, HandsEventsToTheConsumerUntilClosed) {
  Channel c(1);
  ASSERT_FALSE(c.Write(7));
  auto v = c.C.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(7, std::any_cast<int>(*v));
  ASSERT_FALSE(c.Write(8));  // fills the room
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(ErrSinkClosed, c.Write(9));  // no room, and closed
  EXPECT_FALSE(c.Done().Recv().has_value());

  // Without room each write waits for the consumer, or for the close.
  Channel waiting(0);
  base::Task consumer("consumer", [&] { EXPECT_EQ(3, std::any_cast<int>(*waiting.C.Recv())); });
  EXPECT_FALSE(waiting.Write(3));
  consumer.Join();
  base::Task closer("closer", [&] { EXPECT_FALSE(waiting.Close()); });
  EXPECT_EQ(ErrSinkClosed, waiting.Write(4));
}

TEST(Filter, PassesOnlyMatchesAndClosesItsSinkOnce) {
  auto dst = std::make_shared<Recorder>();
  Filter f(dst, std::make_shared<MatcherFunc>([](const Event& e) { return std::any_cast<int>(e) % 2 == 0; }));
  for (int i = 1; i <= 4; i++) ASSERT_FALSE(f.Write(i));
  EXPECT_EQ((std::vector<int>{2, 4}), dst->Got());
  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(1, dst->closes);
  EXPECT_EQ(ErrSinkClosed, f.Write(6));
}

TEST(Queue, TakesWithoutWaitingAndDeliversAllBeforeClosing) {
  // A sink that holds its first write until released.
  class Gate : public Recorder {
   public:
    base::Error Write(const Event& e) override {
      open.Recv();
      return Recorder::Write(e);
    }
    base::Channel<int> open{0};
  };
  auto dst = std::make_shared<Gate>();
  Queue q(dst);
  for (int i = 1; i <= 3; i++) ASSERT_FALSE(q.Write(i));  // the sink has taken nothing yet
  dst->open.Close();
  EXPECT_FALSE(q.Close());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), dst->Got());
  EXPECT_EQ(1, dst->closes);
  EXPECT_EQ(ErrSinkClosed, q.Write(4));
  EXPECT_FALSE(q.Close());
}

TEST(LockCounter, CountsWaiters) {
  lockCtr c;
  c.inc();
  c.inc();
  c.dec();
  EXPECT_EQ(1, c.count());
}

}  // namespace
}  // namespace norvak::osmason::init::events
