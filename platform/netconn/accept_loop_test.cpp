#include "platform/netconn/accept_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "base/loop.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "platform/netconn/abstract_listener_testing.h"

namespace norvak::netconn {
namespace {

using namespace std::chrono_literals;

// From the event loop: while no client comes no thread waits, each connection is served as it
// comes until serve says to stop or the context ends, neither a failure, and finish comes once
// serve runs no more, with the listener left open to its owner.
TEST(StartAcceptEach, HoldsNoThreadWhileIdleAndEndsAsAcceptEachDoes) {
  std::promise<void> warm;
  auto timer = base::EventLoop::Process().After("warm", 1ms, [&] { warm.set_value(); });
  warm.get_future().wait();
  for (bool byContext : {false, true}) {
    SCOPED_TRACE(byContext ? "the context ends" : "serve stops");
    abstractListener al;
    const size_t before = testmain::ThreadsNamed({""}).size();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> served{0};
    std::promise<base::Error> finished;
    StartAcceptEach(
        ctx, *al.l,
        [&](std::unique_ptr<Conn> c) {
          EXPECT_TRUE(c->Write("x", 1).ok());
          return ++served < 3 || byContext;
        },
        [&](base::Error err) { finished.set_value(err); });
    auto done = finished.get_future();
    EXPECT_TRUE(testmain::WaitUntil([&] { return testmain::ThreadsNamed({""}).size() <= before; }, 10s))
        << base::Join(testmain::ThreadsNamed({""}), ", ") << "; " << before << " before";
    int clients[3];
    for (int& fd : clients) fd = al.dial();
    EXPECT_TRUE(testmain::WaitUntil([&] { return served == 3; })) << served;
    if (byContext) {
      EXPECT_EQ(std::future_status::timeout, done.wait_for(50ms));
      cancel();
    }
    ASSERT_EQ(std::future_status::ready, done.wait_for(10s));
    EXPECT_TRUE(done.get().ok());
    for (int fd : clients) {
      char b = 0;
      EXPECT_EQ(::read(fd, &b, 1), 1);
      ::close(fd);
    }
    int later = al.dial();
    EXPECT_TRUE(al.l->TryAccept().has_value());
    ::close(later);
    cancel();
  }
}

}  // namespace
}  // namespace norvak::netconn
