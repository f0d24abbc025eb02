// Requests as a client sends them, through the proxy's server, router and pass-through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pkg/proxy/fuzz_conn.h"
#include "common/pkg/proxy/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::proxy;
  // Built on the first input and never deleted, so every later input runs against the same router
  // and lock handler.
  static auto* handler = [] {
    RouterConfig cfg;
    cfg.Dialer = std::make_shared<fuzzing::ScriptedDialer>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    cfg.RouteLocker = std::make_shared<lock::Handler>();
    return new Handler(NewRouter(norvak::base::Context::Background(), cfg).first);
  }();
  Server server(*handler);
  // The explicit size keeps zero bytes inside the input, where a plain C string would end at the
  // first.
  server.ServeOne(std::make_unique<fuzzing::ScriptedConn>(std::string(reinterpret_cast<const char*>(data), size)));
  return 0;
}
