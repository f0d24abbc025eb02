// A message from an MCP client as the server handles it: every reply is JSON with the
// protocol's version, and a notification gets none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "askmate/mcp/server/server.h"

namespace {

// Builds one server on first use and keeps it for the whole run, so its setup is paid for once and
// whatever state it holds carries over between inputs.
norvak::askmate::mcp::server::MCPServer& theServer() {
  using namespace norvak::askmate::mcp;
  static server::MCPServer* s = [] {
    auto* s = new server::MCPServer("fuzz", "1", {server::WithResourceCapabilities(true, true),
                                                  server::WithPromptCapabilities(true)});
    Tool t;
    t.Name = "echo";
    t.InputSchema.Type = "object";
    s->AddTool(t, [](const norvak::base::Context&, const CallToolRequest& req) {
      return norvak::base::Result<CallToolResult>(TextResult(req.Params.Name));
    });
    ResourceTemplate rt;
    rt.URITemplate = "file:///{path}";
    s->AddResourceTemplate(rt, [](const norvak::base::Context&, const ReadResourceRequest& req) {
      return norvak::base::Result<std::vector<Any>>(std::vector<Any>{Any(req.Params.URI)});
    });
    return s;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto reply = theServer().HandleMessage(norvak::base::Context::Background(), msg);
  // Aborting is how the fuzzer learns of a failure. The prefix check relies on "jsonrpc" being the
  // first field in both reply structs.
  if (reply && (!norvak::base::json::Valid(*reply) || !reply->starts_with(R"({"jsonrpc":"2.0",)"))) std::abort();
  return 0;
}
