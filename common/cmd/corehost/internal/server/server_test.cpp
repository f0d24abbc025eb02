#include "common/cmd/corehost/internal/server/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/channel.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::server {
namespace {

// One connection that sends requests as written and keeps all it has read.
class rawConn {
 public:
  explicit rawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval t{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~rawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& request) { (void)!::send(fd_, request.data(), request.size(), MSG_NOSIGNAL); }
  // Reads until `piece` has come (true), or the peer closes or 30 s pass.
  bool readUntil(const std::string& piece) {
    while (got_.find(piece) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string got_;
};

class versionsGroup : public ipc::Handler {
 public:
  std::vector<ipc::Route> Routes() override {
    return {{ipc::Method::GET, "/versions", [](ipc::Session& s) { return s.JsonResponse(std::string("assembled")); },
             {handlers::AllowAny}}};
  }
};

// The backend's pipe answers "/ping" from its opening, long before the assembly; a group's route
// asked meanwhile waits and is answered by that route once the services serve the pipe, until
// their context ends. A start that fails before serving closes the pipe: what waits is answered
// 503, and a later Serve hears at once that the pipe has ended.
TEST(BackendPipe, PingAtOnceTheGroupsOnceServedAnd503WhenClosedFirst) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.path() + "/pipes");
  env.Set("NORVAK_FOLDERS_ROOT", dir.path());
  env.Set("LOCALAPPDATA", dir.path() + "/local");
  paths::Init(paths::ModeHost);
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "served" : "closed first");
    const std::string pipeName = R"(\\.\pipe\backendEarly)";
    auto listener = platform::ListenPipe(pipeName);
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    const std::string socket = *platform::PipeSocketPath(pipeName);
    auto pipe = BackendPipe::Open(std::move(*listener));

    rawConn conn(socket);
    ASSERT_TRUE(conn.connected());
    conn.send("GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n");
    ASSERT_TRUE(conn.readUntil(R"({"serverTime":)")) << conn.got();
    conn.send("GET /versions HTTP/1.1\r\nHost: ipc\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(conn.got().find("HTTP/1.1 ", 1), std::string::npos) << "answered before the groups: " << conn.got();

    versionsGroup versions;
    BackendGroups groups;
    groups.versions = &versions;
    auto backend = NewBackendServer(groups, pipe);
    if (!served) {
      pipe->Close();
      ASSERT_TRUE(conn.readUntil("HTTP/1.1 503 ")) << conn.got();
      base::Channel<base::Error> finished(1);
      pipe->Serve(base::Context::Background(), [&](base::Error err) { (void)finished.TrySend(std::move(err)); });
      EXPECT_TRUE(finished.TryRecv().has_value()) << "a closed pipe's serving did not end at once";
      EXPECT_FALSE(rawConn(socket).connected()) << "the closed pipe still accepts";
      continue;
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Channel<base::Error> finished(1);
    pipe->Serve(ctx, [&](base::Error err) { (void)finished.TrySend(std::move(err)); });
    ASSERT_TRUE(conn.readUntil("\"assembled\"")) << conn.got();
    EXPECT_NE(conn.got().find("HTTP/1.1 200 OK", 1), std::string::npos) << conn.got();
    cancel();
    auto [wait, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto err = finished.Recv(wait);
    done();
    ASSERT_TRUE(err.has_value()) << "serving never ended";
    EXPECT_FALSE(*err) << err->Message();
    pipe->Close();
    EXPECT_FALSE(rawConn(socket).connected()) << "the pipe still accepts after its serving";
  }
}

}  // namespace
}  // namespace norvak::corehost::server
