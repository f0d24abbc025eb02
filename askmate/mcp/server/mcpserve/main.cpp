// An MCP server over standard streams with a few tools, for the peers' clients to test the
// server against until the assistant's own server command serves it: "echo" answers its
// "message", "fail" answers a result marked as an error, "broken" fails the call itself, and
// "notify" queues a log notification before it answers.
#include <csignal>
#include <unistd.h>

#include "askmate/mcp/server/server.h"

using namespace norvak::askmate::mcp;

namespace {

Tool tool(const std::string& name, const std::string& description) {
  Tool t;
  t.Name = name;
  t.Description = description;
  t.InputSchema.Type = "object";
  t.InputSchema.Properties["message"] = Any{{"type", "string"}};
  return t;
}

std::string message(const CallToolRequest& req) {
  auto it = req.Params.Arguments.find("message");
  return it != req.Params.Arguments.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

}  // namespace

int main() {
  server::MCPServer s("norvak", "0.1.0");
  s.AddTool(tool("echo", "Answers its message"), [](const norvak::base::Context&, const CallToolRequest& req) {
    return norvak::base::Result<CallToolResult>(TextResult("Echo: " + message(req)));
  });
  s.AddTool(tool("fail", "Answers a failed result"), [](const norvak::base::Context&, const CallToolRequest& req) {
    return norvak::base::Result<CallToolResult>(TextResult("failed: " + message(req), true));
  });
  s.AddTool(tool("broken", "Fails the call"), [](const norvak::base::Context&, const CallToolRequest&) {
    return norvak::base::Result<CallToolResult>(norvak::base::Error::New("the tool broke"));
  });
  s.AddTool(tool("notify", "Sends a notification first"), [](const norvak::base::Context& ctx, const CallToolRequest& req) {
    server::ServerFromContext(ctx)
        ->SendNotificationToClient("notifications/message", {{"level", "info"}, {"data", message(req)}})
        .IgnoreError();  // the queue holds 100; this test server sends one at a time
    return norvak::base::Result<CallToolResult>(TextResult("notified"));
  });
  auto stdio = server::NewStdioServer(s);
  if (!stdio.ok()) return 1;
  auto err = (*stdio)->Listen(norvak::base::Context::Background(), STDIN_FILENO, STDOUT_FILENO);
  return err ? 1 : 0;
}
