/*
 * Tests that servers and child processes handed to the event loop occupy no thread while they
 * wait. Both tests let a timer of the process loop fire before taking a baseline count of threads,
 * start the work, and then wait for the count to come back down to that baseline. Results arrive
 * through promises that the completion callbacks fulfil, so each test also checks how success,
 * failure and cancellation are reported. The server test speaks plain HTTP over a Unix socket, and
 * the child test runs small shell scripts.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "osmason/pkg/init/table_internal.h"

namespace norvak::osmason::init {
namespace {

using namespace std::chrono_literals;

// One request on a connection of its own; the whole answer, empty when none came.
std::string Get(const std::string& path, const std::string& route) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
  // null-terminated; a longer one is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req = "GET " + route + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      // The ten seconds bound each wait for more bytes, not the whole answer. A silent server ends
      // the loop with whatever came before; normally the read of 0 does, as the request asks for
      // the connection to be closed.
      while (::poll(&p, 1, 10000) == 1) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

// A guest service's server served from the event loop: idle it holds no thread, it answers,
// and its context's end shuts it down and frees its socket; a server that cannot be made ends
// the task with that failure.
TEST(StartServer, AnIdleServerHoldsNoThreadAnswersAndEndsWithItsContext) {
  const auto dir = std::filesystem::temp_directory_path() / ("init-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "guest.sock").string();
  std::promise<void> warm;
  // Whatever threads the loop needs to run a timer exist once this has fired, so they are part of
  // the baseline and are not blamed on the server.
  auto timer = base::EventLoop::Process().After("warm", 1ms, [&] { warm.set_value(); });
  warm.get_future().wait();
  const size_t before = testmain::ThreadsNamed({""}).size();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto start = table_internal::StartServer(ctx, path, [] {
    auto server = ipc::NewServer("guest", "guest");
    server->GET("/hello", [](ipc::Session& s) { return s.String("hello from the guest"); });
    return base::Result<std::unique_ptr<ipc::Server>>(std::move(server));
  });
  ASSERT_TRUE(start.ok()) << start.error().Message();
  std::promise<base::Error> finished;
  (*start)(ctx, [&](base::Error err) { finished.set_value(err); });
  EXPECT_NE(std::string::npos, Get(path, "/hello").find("hello from the guest"));
  // A thread that handled the request may take a moment to go, hence the wait. Fewer threads than
  // before is fine too, as others may end meanwhile.
  EXPECT_TRUE(testmain::WaitUntil([&] { return testmain::ThreadsNamed({""}).size() <= before; }, 15s))
      << base::Join(testmain::ThreadsNamed({""}), ", ") << "; " << before << " threads before";
  // A second answer shows that the count fell because the server was idle, not because it had
  // stopped.
  EXPECT_NE(std::string::npos, Get(path, "/hello").find("hello from the guest"));

  cancel();
  auto done = finished.get_future();
  ASSERT_EQ(std::future_status::ready, done.wait_for(20s));
  EXPECT_TRUE(done.get().ok());
  // The finish callback has run by now, so nothing may answer on the path any more.
  EXPECT_EQ("", Get(path, "/hello"));

  // StartServer itself succeeds here: the factory's failure shows up only in the callback of the
  // started task.
  auto failing = table_internal::StartServer(base::Context::Background(), path, [] {
    return base::Result<std::unique_ptr<ipc::Server>>(base::Error::New("no engine client"));
  });
  ASSERT_TRUE(failing.ok()) << failing.error().Message();
  std::promise<base::Error> failed;
  (*failing)(base::Context::Background(), [&](base::Error err) { failed.set_value(err); });
  EXPECT_EQ("no engine client", failed.get_future().get().Message());
  std::filesystem::remove_all(dir);
}

// A child run from the event loop: no thread waits while it runs; its exit status comes back as
// Run gives it, and its context's end stops it with its cancel signal.
TEST(RunFromLoop, NoThreadWaitsForTheChildAndItEndsAsRunWould) {
  std::promise<void> warm;
  auto timer = base::EventLoop::Process().After("warm", 1ms, [&] { warm.set_value(); });
  warm.get_future().wait();
  const size_t before = testmain::ThreadsNamed({""}).size();

  auto run = [](const base::Context& ctx, const std::string& script) {
    auto cmd = std::make_shared<base::Command>(ctx, "sh", std::vector<std::string>{"-c", script});
    cmd->CancelSignal = SIGTERM;
    cmd->WaitDelay = 5s;
    // Shared because run returns while the child is still going; the callback keeps the promise
    // alive until it is fulfilled.
    auto done = std::make_shared<std::promise<base::Error>>();
    table_internal::RunFromLoop(cmd, [done](base::Error err) { done->set_value(std::move(err)); });
    return done->get_future();
  };
  struct Case {
    const char* script;
    const char* err;
  };
  // A success carries the message "<nil>", so one text comparison covers both outcomes.
  for (const Case& c : std::vector<Case>{{"exit 0", "<nil>"}, {"exit 3", "exit status 3"}}) {
    SCOPED_TRACE(c.script);
    auto done = run(base::Context::Background(), c.script);
    ASSERT_EQ(std::future_status::ready, done.wait_for(20s));
    EXPECT_EQ(c.err, done.get().Message());
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With exec the shell becomes the sleep, so the signal reaches the process that is waiting
  // rather than a parent shell.
  auto long_running = run(ctx, "exec sleep 60");
  EXPECT_TRUE(testmain::WaitUntil([&] { return testmain::ThreadsNamed({""}).size() <= before; }, 15s))
      << base::Join(testmain::ThreadsNamed({""}), ", ") << "; " << before << " threads before";
  // The child must still be running here, or the thread count above would prove nothing.
  EXPECT_EQ(std::future_status::timeout, long_running.wait_for(0s));
  cancel();
  ASSERT_EQ(std::future_status::ready, long_running.wait_for(20s));
  EXPECT_EQ("signal: terminated", long_running.get().Message());

  // A program that cannot be started is reported through the same callback as one that ran.
  auto nothing = std::make_shared<base::Command>("/nonexistent/program");
  std::promise<base::Error> failed;
  table_internal::RunFromLoop(nothing, [&](base::Error err) { failed.set_value(err); });
  EXPECT_FALSE(failed.get_future().get().ok());
}

}  // namespace
}  // namespace norvak::osmason::init
