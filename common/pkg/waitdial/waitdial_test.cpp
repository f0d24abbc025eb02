#include "common/pkg/waitdial/waitdial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "platform/filepath.h"

namespace norvak::waitdial {
namespace {

using namespace std::chrono_literals;

// A socket bound at path that does not listen yet: it refuses until Listen.
struct BoundSocket {
  explicit BoundSocket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~BoundSocket() { ::close(fd); }
  void Listen() const { EXPECT_EQ(::listen(fd, 4), 0); }
  int fd;
};

// What the wait told its caller.
struct Told {
  std::atomic<int> waiting{0}, connected{0};
  Options Opts(std::string name = "") {
    return {std::move(name), [this] { waiting++; }, [this](base::Duration) { connected++; }};
  }
  // Until the wait has said it waits (at most a minute, so that a fault fails rather than hangs).
  bool WaitForWaiting() const {
    for (int i = 0; i < 6000 && waiting == 0; i++) std::this_thread::sleep_for(10ms);
    return waiting > 0;
  }
};

auto dialUnix(const std::string& path) {
  return [path](const base::Context& ctx) { return platform::DialUnix(ctx, path); };
}

// The server's side comes in two steps, each of which a waiting dial has to see: the socket
// file appears (in a folder that may not exist yet), and a bound socket starts to listen, which
// changes nothing a watch of the folder sees.
TEST(WaitAndDial, WaitsWhileTheSocketIsMissingOrRefuses) {
  struct Case {
    const char* name;
    // Lays the path down before the dial ...
    std::function<std::shared_ptr<void>(const std::string& path)> before;
    // ... and makes the socket accept once the dial waits.
    std::function<std::shared_ptr<void>(const std::string& path, std::shared_ptr<void>& laid)> then;
    // Whether a refusal is tried again after a pause, or only on the folder's next change.
    bool pause = true;
  } cases[] = {
      {"missing folder", [](const std::string&) { return nullptr; },
       [](const std::string& p, std::shared_ptr<void>&) -> std::shared_ptr<void> {
         auto l = platform::ListenUnix(p, 0600, nullptr);
         EXPECT_TRUE(l.ok());
         return l.ok() ? std::shared_ptr<void>(std::move(*l)) : nullptr;
       }},
      {"bound, not listening",
       [](const std::string& p) -> std::shared_ptr<void> {
         platform::MkdirAll(platform::Dir(p), 0755).IgnoreError();
         return std::make_shared<BoundSocket>(p);
       },
       [](const std::string&, std::shared_ptr<void>& laid) -> std::shared_ptr<void> {
         static_cast<BoundSocket*>(laid.get())->Listen();
         return nullptr;
       }},
      // Without a pause, the mode a listener sets once it listens is what wakes the refused dial.
      {"bound, then listening and its mode set",
       [](const std::string& p) -> std::shared_ptr<void> {
         platform::MkdirAll(platform::Dir(p), 0755).IgnoreError();
         return std::make_shared<BoundSocket>(p);
       },
       [](const std::string& p, std::shared_ptr<void>& laid) -> std::shared_ptr<void> {
         static_cast<BoundSocket*>(laid.get())->Listen();
         EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
         return nullptr;
       },
       false},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    const std::string path = dir.Join("guest-services/fds.sock");
    auto laid = c.before(path);
    Told told;
    base::Result<std::unique_ptr<netconn::FdConn>> got = base::Error::New("not dialled");
    // Bounded, so that a dial that misses the socket fails instead of hanging.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    base::Task dial("dial", [&, ctx = ctx] {
      Options opts = told.Opts();
      opts.pauseAfterRefusal = c.pause;
      got = WaitAndDial(ctx, path, dialUnix(path), opts);
    });
    ASSERT_TRUE(told.WaitForWaiting()) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join("guest-services").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
    auto serving = c.then(path, laid);
    dial.Join();
    cancel();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(told.connected, 1) << c.name;
    EXPECT_EQ(told.waiting, 1) << c.name;
  }
}

TEST(WaitAndDial, OtherFailuresAndTheContextEndTheWait) {
  platform::testing::TempDir dir;
  // A dial that fails otherwise ends the wait, named as the caller names the socket, after it
  // has said once that it waits.
  {
    std::vector<int> codes = {ECONNREFUSED, EACCES};
    size_t at = 0;
    Told told;
    auto got = WaitAndDial(
        base::Context::Background(), dir.Join("run/fds.sock"),
        [&](const base::Context&) -> base::Result<int> { return base::Errno(codes[std::min(at++, codes.size() - 1)]); },
        told.Opts("unix://" + dir.Join("run/fds.sock")));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "dialing unix://" + dir.Join("run/fds.sock") + ": permission denied");
    EXPECT_EQ(told.waiting, 1);
    EXPECT_EQ(told.connected, 0);
  }
  // A folder that cannot be made.
  {
    std::ofstream(dir.Join("file")) << "x";
    auto got = WaitAndDial(base::Context::Background(), dir.Join("file/fds.sock"), dialUnix(dir.Join("file/fds.sock")));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(base::ErrnoOf(got.error()), ENOTDIR) << got.error().Message();
  }
  // The context's end.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Told told;
    base::Result<std::unique_ptr<netconn::FdConn>> got = base::Error::New("not dialled");
    const std::string path = dir.Join("late/fds.sock");
    base::Task dial("dial", [&, ctx = ctx] { got = WaitAndDial(ctx, path, dialUnix(path), told.Opts()); });
    ASSERT_TRUE(told.WaitForWaiting());
    cancel();
    dial.Join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "context canceled");
  }
}

}  // namespace
}  // namespace norvak::waitdial
