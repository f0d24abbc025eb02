// Engine answers as the pass-through reads them: heads, bodies, continues and upgrades.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pkg/proxy/fuzz_conn.h"
#include "common/pkg/proxy/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::proxy;
  RouterConfig cfg;
  cfg.Dialer = std::make_shared<fuzzing::ScriptedDialer>(std::string(reinterpret_cast<const char*>(data), size));
  Server server(NewRouter(norvak::base::Context::Background(), cfg).first);
  // The client's side is fixed and the input is the engine's. Content-Length 3 covers just "abc",
  // so the GET behind it is a second request, or raw input to the engine once the attach has been
  // upgraded.
  server.ServeOne(std::make_unique<fuzzing::ScriptedConn>(
      "POST /v1.43/containers/x/attach?stream=1 HTTP/1.1\r\nHost: api\r\nUpgrade: tcp\r\nConnection: Upgrade\r\n"
      "Content-Length: 3\r\n\r\nabcGET /v1.43/events HTTP/1.1\r\nHost: api\r\n\r\n"));
  return 0;
}
