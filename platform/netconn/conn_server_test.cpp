#include "platform/netconn/conn_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/channel.h"
#include "base/task.h"
#include "platform/netconn/abstract_listener_testing.h"

namespace norvak::netconn {
namespace {

// Answers whatever comes with "x" and ends.
class greeting : public ServedConn {
 public:
  explicit greeting(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  int Fd() const override { return dynamic_cast<PollableConn&>(*c_).PollFd(); }
  bool Serve(ConnTurn&) override {
    EXPECT_TRUE(c_->Write("x", 1).ok());
    return false;
  }
  void Interrupt() override {}
  void Cut() override {}

 private:
  std::unique_ptr<Conn> c_;
};

// A listener the event loop watches serves until the context given to Serve ends, which is
// what Serve then answers, and is closed by then.
TEST(ConnServer, ServeOfAWatchedListenerEndsWithItsContext) {
  abstractListener al;
  ConnServer server("conn server test", {}, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::make_shared<base::Channel<base::Error>>(1);
  base::Task serving("serving", [&, ctx = ctx, done] {
    done->Send(server.Serve(ctx, *al.l, [](std::unique_ptr<Conn> c) { return std::make_unique<greeting>(std::move(c)); }),
               base::Context::Background())
        .IgnoreError();
  });
  int client = al.dial();
  char b = 'q';
  EXPECT_EQ(::write(client, &b, 1), 1);  // a connection is served once it speaks
  EXPECT_EQ(::read(client, &b, 1), 1);
  EXPECT_EQ(b, 'x') << "the connection was not served";
  ::close(client);
  cancel();
  auto [wait, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto err = done->Recv(wait);
  stop();
  if (!err) {
    ADD_FAILURE() << "Serve went on after its context ended";
    server.Shutdown(base::Context::Background()).IgnoreError();
  } else {
    EXPECT_EQ(*err, base::ErrCanceled) << err->Message();
    EXPECT_EQ(al.l->TryAccept()->error(), base::ErrClosed);
  }
}

}  // namespace
}  // namespace norvak::netconn
