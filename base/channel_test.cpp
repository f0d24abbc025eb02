/*
 * Checks channels and selects by their results: values in order, closing, hand-over between
 * threads, and waits cut short by a context. Each test builds its own channels and, where it needs
 * a second side, runs that in a Task. No test sleeps to arrange an order, so the expected results
 * must hold whichever thread reaches the channel first.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>

#include "base/task.h"

namespace norvak::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.Send("a").ok());
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));  // full
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  ch.Close();
  // Send checks for closing before it looks for room; "a" and "b" stay buffered for the receives
  // below.
  EXPECT_EQ(ch.Send("d"), ErrChanClosed);
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  bool closed = false;
  EXPECT_FALSE(ch.TryRecv(&closed));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(ch.Recv());
}

TEST(ChannelTest, UnbufferedIsARendezvous) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  bool open = false;
  EXPECT_FALSE(ch.TryRecv(&open));
  EXPECT_FALSE(open);
  // One slot lets the sender leave its acknowledgement without waiting for the main thread to
  // receive it.
  Channel<int> acked(1);
  Task sender("sender", [&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.Send(i).ok());
    acked.Send(1).IgnoreError();
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Recv(), i);
  EXPECT_EQ(acked.Recv(), 1);
}

// The receiver of a value may end the channel's life at once, while the sender is still on
// its way out of Send; ending it waits for that sender instead of pulling the channel from
// under it.
TEST(ChannelTest, AReceiverMayEndTheChannelAsSoonAsItHasTheValue) {
  // With capacity 0 the sender stays registered as a waiter until its value is taken; with 1 it
  // finds room and returns without registering.
  for (size_t cap : {size_t{0}, size_t{1}}) {
    for (int i = 0; i < 300; ++i) {
      auto ch = std::make_unique<Channel<int>>(cap);
      // The task uses the channel itself, since the main thread resets the pointer ch while the
      // sender may still be running.
      Channel<int>& sent_on = *ch;
      Task sender("sender", [&sent_on] { sent_on.Send(7).IgnoreError(); });
      ASSERT_EQ(ch->Recv(), 7) << "capacity " << cap;
      ch.reset();
      sender.Join();
    }
  }
}

TEST(ChannelTest, ContextEndsBlockedOperations) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  // With no receiver the 1 sits in the slot until the deadline, then Send takes it back.
  EXPECT_EQ(ch.Send(1, ctx), ErrDeadlineExceeded);
  EXPECT_FALSE(ch.TryRecv());  // the withdrawn value is gone
  EXPECT_FALSE(ch.Recv(ctx));
  cancel();

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // The cancel may come before or during the Recv; both give nullopt.
  Task canceller("canceller", [&] { cancel2(); });
  EXPECT_FALSE(ch.Recv(ctx2));
  EXPECT_EQ(ctx2.Err(), ErrCanceled);
}

TEST(ChannelTest, SelectPicksTheReadyCaseOrTheContext) {
  Channel<int> numbers(1);
  Channel<std::string> words;
  std::string got;
  Task sender("sender", [&] { words.Send("hi").IgnoreError(); });
  int fired = Select(Context::Background(), {
                                                SelectCase::Recv<int>(numbers, [&](std::optional<int> v) { got = std::to_string(*v); }),
                                                SelectCase::Recv<std::string>(words, [&](std::optional<std::string> v) { got = v.value_or(""); }),
                                            });
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(got, "hi");
  sender.Join();

  EXPECT_EQ(TrySelect({SelectCase::Recv(numbers), SelectCase::Recv(words)}), -1);
  // Only the send can proceed, so 1 is returned whichever case is tried first. The 5 stays in
  // numbers and fills its one slot, which the next Select relies on.
  EXPECT_EQ(TrySelect({SelectCase::Recv(words), SelectCase::Send(numbers, 5)}), 1);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  Channel<int> never;
  EXPECT_EQ(Select(ctx, {SelectCase::Recv(never), SelectCase::Send(numbers, 6)}), -1);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();

  // A closed channel makes its receive case ready with nullopt.
  never.Close();
  // Starts non-empty, so that an empty v proves the callback ran.
  std::optional<int> v = 0;
  EXPECT_EQ(Select(Context::Background(), {SelectCase::Recv<int>(never, [&](std::optional<int> x) { v = x; })}), 0);
  EXPECT_FALSE(v);
}

TEST(ChannelTest, SelectingSenderMeetsSelectingReceiver) {
  Channel<int> ch;
  Channel<int> unused;
  Task receiver("receiver", [&] {
    int got = 0;
    EXPECT_EQ(Select(Context::Background(), {SelectCase::Recv(unused), SelectCase::Recv<int>(ch, [&](std::optional<int> v) { got = *v; })}), 1);
    EXPECT_EQ(got, 42);
  });
  // The send case succeeds only once the receiver is registered on ch; if it comes first, that
  // registration wakes it to retry.
  EXPECT_EQ(Select(Context::Background(), {SelectCase::Send(ch, 42)}), 0);
}

}  // namespace
}  // namespace norvak::base
