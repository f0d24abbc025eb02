// Requests as the host can send them to init's control API over its forwarded socket. One
// control server runs for the whole process with a stop function that only counts; every
// input is written on a connection of its own, whose answer is read to the end.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/control/control.h"
#include "platform/conn.h"

namespace {

using namespace norvak;

std::string g_socket;
std::atomic<int> g_stops{0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's threads outlive OpenSSL's own exit handler, which would free what they still use.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  logger::ProcessLogger()->SetLevel(logger::Level::Error);
  static char dir[] = "/tmp/norvak-fuzz-control-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_socket = std::string(dir) + "/control.sock";
  auto listener = platform::ListenUnix(g_socket, 0600, nullptr);
  if (!listener.ok()) std::abort();
  static auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  static std::thread runner([l = std::shared_ptr<netconn::SocketListener>(std::move(*listener))] {
    osmason::init::control::Run(ctx, *l, [] { g_stops++; }, std::string(dir) + "/no-lifecycle.sock").IgnoreError();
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
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!(*conn)->Write(data, size).ok()) return 0;
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}
