// The MCP server: registries of tools, resources, resource templates, prompts and
// notification handlers with the dispatch of one message (MCPServer), and the loop that serves
// it over a pair of streams, one message a line (StdioServer).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "askmate/mcp/mcp.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"

namespace norvak::askmate::mcp::server {

class MCPServer;

using ToolHandlerFunc = std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;
using ResourceHandlerFunc = std::function<base::Result<std::vector<Any>>(const base::Context&, const ReadResourceRequest&)>;
using PromptHandlerFunc = std::function<base::Result<GetPromptResult>(const base::Context&, const GetPromptRequest&)>;
using NotificationHandlerFunc = std::function<void(const base::Context&, const JSONRPCNotification&)>;

struct NotificationContext {
  std::string ClientID;
  std::string SessionID;
};

struct ServerNotification {
  NotificationContext Context;
  JSONRPCNotification Notification;
};

// The server whose message a handler serves.
MCPServer* ServerFromContext(const base::Context& ctx);

using ServerOption = std::function<void(MCPServer&)>;
// The capabilities a server offers besides tools; none are on by default.
ServerOption WithResourceCapabilities(bool subscribe, bool listChanged);
ServerOption WithPromptCapabilities(bool listChanged);
ServerOption WithLogging();

class MCPServer {
 public:
  MCPServer(std::string name, std::string version, const std::vector<ServerOption>& options = {});

  void AddTool(const Tool& tool, ToolHandlerFunc handler);
  // Both panic with "Resource capabilities not enabled" when the capability is off.
  void AddResource(const Resource& resource, ResourceHandlerFunc handler);
  void AddResourceTemplate(const ResourceTemplate& tmpl, ResourceHandlerFunc handler);
  // Panics with "Prompt capabilities not enabled" when the capability is off.
  void AddPrompt(const Prompt& prompt, PromptHandlerFunc handler);
  void AddNotificationHandler(const std::string& method, NotificationHandlerFunc handler);
  // Queues a notification for the current client without waiting.
  base::Error SendNotificationToClient(const std::string& method, const Map& params);
  base::Context WithContext(const base::Context& ctx, const std::string& clientID, const std::string& sessionID);
  // The reply's JSON text, or none for a notification.
  std::optional<std::string> HandleMessage(const base::Context& ctx, std::string_view message);

  // What the stdio loop takes from: notifications queued for clients.
  base::Channel<ServerNotification>& Notifications() { return *notifications_; }

 private:
  friend ServerOption WithResourceCapabilities(bool, bool);
  friend ServerOption WithPromptCapabilities(bool);
  friend ServerOption WithLogging();
  struct resourceEntry {
    Resource resource;
    ResourceHandlerFunc handler;
  };
  struct templateEntry {
    ResourceTemplate tmpl;
    ResourceHandlerFunc handler;
  };
  std::string handleToolCall(const base::Context& ctx, const std::string& id, const CallToolRequest& req);
  std::string handleGetPrompt(const base::Context& ctx, const std::string& id, const GetPromptRequest& req);
  std::string handleReadResource(const base::Context& ctx, const std::string& id, const ReadResourceRequest& req);
  std::string initializeResult(const std::string& id);

  std::string name_;
  std::string version_;
  std::mutex mu_;  // the registries and the current client
  std::map<std::string, resourceEntry> resources_;
  std::map<std::string, templateEntry> resourceTemplates_;
  std::map<std::string, Prompt> prompts_;
  std::map<std::string, PromptHandlerFunc> promptHandlers_;
  std::map<std::string, Tool> tools_;
  std::map<std::string, ToolHandlerFunc> toolHandlers_;
  std::map<std::string, NotificationHandlerFunc> notificationHandlers_;
  std::optional<ResourcesCapability> resourcesCap_;
  std::optional<ListChanged> promptsCap_;
  bool logging_ = false;
  std::unique_ptr<base::Channel<ServerNotification>> notifications_;
  NotificationContext currentClient_;
  std::atomic<bool> initialized_{false};
};

// "YYYY/MM/DD HH:MM:SS message" lines on standard error unless replaced.
using ErrorLogger = std::function<void(const std::string&)>;

class StdioServer {
 public:
  explicit StdioServer(MCPServer& server);
  void SetErrorLogger(ErrorLogger logger) { errLogger_ = std::move(logger); }
  // Serves messages from in and writes replies and notifications to out until in ends
  // (success) or ctx ends (its error). The descriptors stay the caller's.
  base::Error Listen(const base::Context& ctx, int in, int out);

 private:
  base::Error processMessage(const base::Context& ctx, std::string_view line);
  base::Error writeResponse(const std::string& json);

  MCPServer& server_;
  ErrorLogger errLogger_;
  int out_ = -1;
  std::mutex writeMu_;  // one line at a time on the output
};

base::Result<std::unique_ptr<StdioServer>> NewStdioServer(MCPServer& server);

// A reply of the error code and message for the request id (a JSON text, "null" when unknown).
std::string ErrorReply(const std::string& id, int code, const std::string& message);

}  // namespace norvak::askmate::mcp::server
