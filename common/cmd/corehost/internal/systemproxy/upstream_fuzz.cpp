// What upstream proxies answer: response heads with their Proxy-Authenticate offers, and
// SOCKS5 replies.
#include <cstdint>

#include "platform/netconn/scripted_fuzz.h"
#include "common/cmd/corehost/internal/systemproxy/dial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::systemproxy;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  norvak::netconn::fuzzing::ScriptedConn c(bytes);
  std::string rest;
  responseHead head;
  if (!readResponseHead(c, &rest, &head)) {
    auto offers = head.Values("Proxy-Authenticate");
    (void)getProxyProtocol(offers, true);
    (void)getProxyProtocol(offers, false);
    (void)head.Serialize();
  }
  auto reply = parseSOCKS5Reply(bytes);
  if (reply.ok() && *reply > bytes.size()) __builtin_trap();
  return 0;
}
