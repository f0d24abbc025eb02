// The VM's backend client reaches a backend on a plain Unix socket path.
#include "osmason/pkg/common/backendclient/backendclient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "platform/conn.h"

namespace norvak::osmason::common::backendclient {
namespace {

// A backend answering "/time" on a socket of a folder of its own, which it starts listening on
// after `after`.
class TimeBackend {
 public:
  explicit TimeBackend(const std::string& name, base::Duration after = {})
      : dir(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
        path((dir / "backend.sock").string()) {
    std::filesystem::create_directories(dir);
    server_->GET("/time", [](ipc::Session& s) { return s.String(R"("2024-05-06T07:08:09.123456789Z")"); });
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    serve_ = base::Task("backend", [this, after, ctx = ctx_] {
      if (after.count() > 0 && ctx.WaitFor(after)) return;
      auto l = platform::ListenUnix(path, 0600, nullptr);
      if (l.ok()) server_->Run(ctx, **l).IgnoreError();
    });
  }
  ~TimeBackend() {
    cancel_();
    serve_.Join();
    std::filesystem::remove_all(dir);
  }
  // The client's answer, as the backend sent it.
  void ExpectTime(backend::Client& client) {
    auto t = client.GetCurrentTime(base::Context::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(1714979289123456789, base::UnixNano(*t));
  }

  const std::filesystem::path dir;
  const std::string path;

 private:
  std::unique_ptr<ipc::Server> server_ = ipc::NewServer("backend", "backend");
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task serve_;
};

TEST(BackendClient, ReachesTheBackendOnAUnixSocketPath) {
  TimeBackend backend("backendclient");
  backend.ExpectTime(*New("test", backend.path));
}

// The forwarder makes the backend's socket only once its session with the host is up, after
// the VM's first questions, and binds it before it listens: the dial waits for both instead of
// failing, and ends with its context.
TEST(BackendClient, ADialWaitsForTheSocketToBeMadeAndToListen) {
  {
    TimeBackend backend("backendclient-late", std::chrono::milliseconds(300));
    // A plain dial fails at once on the missing socket, and the IPC client asks again only a
    // second later; this one is answered once the socket is there.
    auto c = DialPublished(base::Context::Background(), backend.path);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    backend.ExpectTime(*NewAwaitingPublish("test", backend.path));
  }
  auto dir = std::filesystem::temp_directory_path() / ("backendclient-wait-" + std::to_string(::getpid()));
  std::string path = (dir / "backend.sock").string();
  std::filesystem::create_directories(dir);
  {
    auto [waitCtx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    auto c = DialPublished(waitCtx, path);
    stop();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Message();
  }
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    base::Task listen("listen", [fd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)::listen(fd, 1);
    });
    auto c = DialPublished(base::Context::Background(), path);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    listen.Join();
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::osmason::common::backendclient
