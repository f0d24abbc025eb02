// A line from an MCP server as the client's reader takes it: the answer envelope, and the
// notification it becomes when it carries no id.
#include <cstdint>
#include <string_view>

#include "askmate/mcp/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::askmate::mcp;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  client::ReadMessage msg;
  if (client::DecodeReadMessage(line, msg) && !msg.ID) {
    JSONRPCNotification n;
    if (!norvak::base::json::Unmarshal(line, n)) {
      norvak::base::json::Marshal(n).IgnoreError();  // written back as a handler might log it
    }
  }
  return 0;
}
