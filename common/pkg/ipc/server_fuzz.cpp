// Requests as any local client can send them to an IPC server: the request line and head, the
// body (whole or chunked, then bound into a record with path and query parameters), one or
// several requests on one connection. One server runs for the whole process; every input is
// written on a connection of its own, whose answer is read to the end.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger.h"
#include "platform/conn.h"

namespace {

using namespace norvak;

struct Item {
  std::string ID;
  bool Verbose = false;
  std::string Name;
  int Count = 0;
  std::vector<std::string> Tags;
};
BOOST_DESCRIBE_STRUCT(Item, (), (ID, Verbose, Name, Count, Tags))
NORVAK_TAGS(Item, {"ID", R"(param:"id" json:"-")"}, {"Verbose", R"(query:"verbose" json:"-")"},
            {"Name", R"(json:"name")"}, {"Count", R"(json:"count")"}, {"Tags", R"(json:"tags")"})

std::string g_socket;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::ProcessLogger()->SetLevel(logger::Level::Error);
  static char dir[] = "/tmp/norvak-fuzz-ipc-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_socket = std::string(dir) + "/ipc.sock";
  auto listener = platform::ListenUnix(g_socket, 0600, nullptr);
  if (!listener.ok()) std::abort();
  static std::unique_ptr<ipc::Server> server = ipc::NewServer("fuzz", "fuzz");
  const auto bind = [](ipc::Session& s) {
    Item item;
    if (auto err = s.Bind(item)) return err;
    return s.JsonResponse(item.Name);
  };
  server->GET("/items/:id", bind);
  server->POST("/items/:id", bind);
  server->PUT("/items/:id/*rest", bind);
  server->DELETE("/items", [](ipc::Session& s) { return s.OK(); });
  // The server runs until the process exits, which stops it and waits for it.
  static auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  static std::thread runner([l = std::shared_ptr<netconn::SocketListener>(std::move(*listener))] {
    server->Run(ctx, *l).IgnoreError();
  });
  std::atexit([] {
    cancel();
    runner.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = platform::DialUnix(base::Context::Background(), g_socket);
  if (!conn.ok()) std::abort();
  const int fd = (*conn)->Fd();
  // A request the server waits on forever is a hang the driver reports; a stuck read here is not.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!(*conn)->Write(data, size).ok()) return 0;
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}
