// A client's request head, its Host and port, and its body, as the proxy reads them.
#include <cstdint>

#include "platform/netconn/scripted_fuzz.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/cmd/corehost/internal/systemproxy/wire.h"

// Parses the input as a request and, if that is accepted, parses the same bytes again with the
// wire functions to check the body limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::systemproxy;
  static Server* server = [] {
    auto* s = new Server;
    // A zero timeout makes readRequest pass an empty deadline, so results do not depend on the
    // clock.
    s->limits.headTimeout = {};
    return s;
  }();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto req = server->newInProgressRequest(std::make_unique<norvak::netconn::fuzzing::ScriptedConn>(bytes));
  if (!req->readRequest()) {
    if (req->port < INT32_MIN || req->RequestInfo().empty()) __builtin_trap();
    requestHead head;
    std::string rest, body;
    norvak::netconn::fuzzing::ScriptedConn again(bytes);
    if (!readRequestHead(again, 64 * 1024, {}, &head, &rest)) {
      // An accepted body may hold at most 4096 bytes; 4097 traps.
      if (!readRequestBody(again, head, 4096, &rest, &body) && body.size() > 4096) __builtin_trap();
    }
  }
  req->Close();
  return 0;
}
