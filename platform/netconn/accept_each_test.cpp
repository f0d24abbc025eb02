#include "platform/netconn/accept_each.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "platform/netconn/abstract_listener_testing.h"
#include "platform/netconn/accept_loop.h"

namespace norvak::netconn {
namespace {

// Each connection is served as it comes, before it sends anything, until serve says to stop or
// the context ends; neither is a failure, and the listener is left open to its owner.
TEST(AcceptEach, ServesEveryConnectionUntilServeStopsOrTheContextEnds) {
  for (bool byContext : {false, true}) {
    abstractListener al;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> served{0};
    base::Error err = base::Error::New("still accepting");
    std::atomic<bool> returned{false};
    base::Task accepting("accepting", [&, ctx = ctx] {
      err = AcceptEach(ctx, *al.l, [&](std::unique_ptr<Conn> c) {
        EXPECT_TRUE(c->Write("x", 1).ok());
        return ++served < 3 || byContext;
      });
      returned = true;
    });
    int clients[3];
    for (int& fd : clients) fd = al.dial();
    EXPECT_TRUE(testmain::WaitUntil([&] { return served == 3; })) << served;
    if (byContext) {
      EXPECT_FALSE(returned.load());
      cancel();
    }
    accepting.Join();
    EXPECT_TRUE(err.ok()) << err.Message();
    for (int fd : clients) {
      char b = 0;
      EXPECT_EQ(::read(fd, &b, 1), 1);
      ::close(fd);
    }
    // Still open: a client that comes now waits for the next accept.
    int later = al.dial();
    EXPECT_TRUE(al.l->TryAccept().has_value());
    ::close(later);
    cancel();
  }
}

// What closes the listener as the caller's context ends runs once that end has reached the
// accepting's own context (a child of the caller's), however long it takes: the accept that
// fails meanwhile is no failure either, whether the caller waits or is told at the end.
TEST(AcceptEach, AListenerClosedAsTheCallerStopsIsNoFailure) {
  for (bool told : {false, true}) {
    SCOPED_TRACE(told ? "StartAcceptEach" : "AcceptEach");
    abstractListener al;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Registered before the accepting's context exists, and slow enough that the failed accept
    // is surely seen while it runs.
    (void)base::detail::OnDone(ctx, [&] {
      al.l->Close().IgnoreError();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    std::atomic<int> served{0};
    auto serve = [&](std::unique_ptr<Conn>) {
      ++served;
      return true;
    };
    base::Error err = base::Error::New("still accepting");
    std::atomic<bool> ended{false};
    base::Task accepting;
    if (told) {
      StartAcceptEach(ctx, *al.l, serve, [&](base::Error e) {
        err = std::move(e);
        ended = true;
      });
    } else {
      accepting = base::Task("accepting", [&, ctx = ctx] {
        err = AcceptEach(ctx, *al.l, serve);
        ended = true;
      });
    }
    // A connection served: the listener is watched.
    const int client = al.dial();
    ASSERT_TRUE(testmain::WaitUntil([&] { return served == 1; }));
    cancel();
    accepting.Join();
    EXPECT_TRUE(testmain::WaitUntil([&] { return ended.load(); }));
    EXPECT_TRUE(err.ok()) << err.Message();
    ::close(client);
  }
}

// Several listeners on the one caller's thread: each connection goes to its own listener's
// serve, and the first serve that says to stop ends the accepting on every listener.
TEST(AcceptEach, SeveralListenersEndTogether) {
  abstractListener first("-a"), second("-b");
  std::atomic<int> onFirst{0}, onSecond{0};
  base::Error err = base::Error::New("still accepting");
  base::Task accepting("accepting", [&] {
    err = AcceptEach(base::Context::Background(),
                     {{first.l.get(), [&](std::unique_ptr<Conn>) { return ++onFirst < 2; }},
                      {second.l.get(), [&](std::unique_ptr<Conn>) {
                        ++onSecond;
                        return true;
                      }}});
  });
  int a = second.dial(), b = first.dial();
  EXPECT_TRUE(testmain::WaitUntil([&] { return onFirst == 1 && onSecond == 1; }));
  int c = first.dial();
  accepting.Join();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(onFirst.load(), 2);
  EXPECT_EQ(onSecond.load(), 1);
  for (int fd : {a, b, c}) ::close(fd);
}

}  // namespace
}  // namespace norvak::netconn
