// IPC round trips: GET /ping over the pipe stand-in with a new connection per call, as the
// client makes them, against a bare HTTP server and client on a Unix socket (the floor).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "platform/pipe.h"

namespace norvak::bench {
namespace {

void BM_IPCPing(benchmark::State& state) {
  BenchEnv::Get();
  const std::string pipe = R"(\\.\pipe\benchIpc)";
  auto listener = platform::ListenPipe(pipe);
  if (!listener.ok()) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  auto server = ipc::NewServer("bench", "bench");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serving("bench server", [&, ctx = ctx] { (void)server->Run(ctx, **listener); });
  auto client = ipc::NewClient("bench", pipe, "bench");
  ipc::PingResponse resp;
  for (auto _ : state) {
    auto err = client->GET("/ping", std::chrono::seconds(5), &resp);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp.ServerTime);
  }
  state.SetItemsProcessed(state.iterations());
  cancel();
  serving.Join();
}
BENCHMARK(BM_IPCPing)->UseRealTime();

// The floor: an accept loop that reads a request head and answers a fixed ping body, and a
// client that writes one request per connection and reads to the end.
void BM_BareUnixHTTPPing(benchmark::State& state) {
  BenchEnv& env = BenchEnv::Get();
  std::string path = env.Root() + "/bare.sock";
  ::unlink(path.c_str());  // left by an earlier round of this benchmark
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 128) != 0) {
    state.SkipWithError("bind");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
        "{\"serverTime\":1797536363820629461}\n";
    char buf[4096];
    while (!stop.load()) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  const std::string request = "GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect");
      close(fd);
      break;
    }
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t total = 0;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    benchmark::DoNotOptimize(total);
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  // Wake the accept loop.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
  server.join();
  close(lfd);
}
BENCHMARK(BM_BareUnixHTTPPing)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
