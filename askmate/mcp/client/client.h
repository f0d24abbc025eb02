// The MCP client over standard streams: it starts the server as a child process, writes one
// JSON-RPC request a line to its standard input and reads the answers, one a line, from its
// standard output on a reader task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "askmate/mcp/mcp.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "base/task.h"

namespace norvak::askmate::mcp::client {

using NotificationHandler = std::function<void(const JSONRPCNotification&)>;

class MCPClient {
 public:
  virtual ~MCPClient() = default;
  virtual base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolParams& params) = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<CompleteResult> Complete(const base::Context& ctx, const CompleteParams& params) = 0;
  virtual base::Result<GetPromptResult> GetPrompt(const base::Context& ctx, const GetPromptParams& params) = 0;
  virtual base::Result<InitializeResult> Initialize(const base::Context& ctx, const std::string& protocolVersion,
                                                    const ClientCapabilities& capabilities,
                                                    const Implementation& clientInfo) = 0;
  virtual base::Result<ListPromptsResult> ListPrompts(const base::Context& ctx, const std::string& cursor) = 0;
  virtual base::Result<ListResourceTemplatesResult> ListResourceTemplates(const base::Context& ctx,
                                                                          const std::string& cursor) = 0;
  virtual base::Result<ListResourcesResult> ListResources(const base::Context& ctx, const std::string& cursor) = 0;
  virtual base::Result<ListToolsResult> ListTools(const base::Context& ctx, const std::string& cursor) = 0;
  virtual void OnNotification(NotificationHandler handler) = 0;
  virtual base::Error Ping(const base::Context& ctx) = 0;
  virtual base::Result<ReadResourceResult> ReadResource(const base::Context& ctx, const ReadResourceParams& params) = 0;
  virtual base::Error SetLevel(const base::Context& ctx, const std::string& level) = 0;
  virtual base::Error Subscribe(const base::Context& ctx, const std::string& uri) = 0;
  virtual base::Error Unsubscribe(const base::Context& ctx, const std::string& uri) = 0;
};

// What the reader hands a waiting request: the server's error message, or the raw result.
struct RPCResponse {
  std::optional<std::string> Error;
  std::optional<std::string> Response;
};

class StdioMCPClient final : public MCPClient {
 public:
  ~StdioMCPClient() override;

  base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolParams& params) override;
  // Stops the reader, closes the child's input and waits for the child to exit: its exit
  // error is the result. The child is not killed; it ends when its input closes.
  base::Error Close() override;
  base::Result<CompleteResult> Complete(const base::Context& ctx, const CompleteParams& params) override;
  base::Result<GetPromptResult> GetPrompt(const base::Context& ctx, const GetPromptParams& params) override;
  // The handshake; every other request fails with "client not initialized" until it succeeds.
  base::Result<InitializeResult> Initialize(const base::Context& ctx, const std::string& protocolVersion,
                                            const ClientCapabilities& capabilities,
                                            const Implementation& clientInfo) override;
  base::Result<ListPromptsResult> ListPrompts(const base::Context& ctx, const std::string& cursor) override;
  base::Result<ListResourceTemplatesResult> ListResourceTemplates(const base::Context& ctx,
                                                                  const std::string& cursor) override;
  base::Result<ListResourcesResult> ListResources(const base::Context& ctx, const std::string& cursor) override;
  base::Result<ListToolsResult> ListTools(const base::Context& ctx, const std::string& cursor) override;
  void OnNotification(NotificationHandler handler) override;
  base::Error Ping(const base::Context& ctx) override;
  base::Result<ReadResourceResult> ReadResource(const base::Context& ctx, const ReadResourceParams& params) override;
  base::Error SetLevel(const base::Context& ctx, const std::string& level) override;
  base::Error Subscribe(const base::Context& ctx, const std::string& uri) override;
  base::Error Unsubscribe(const base::Context& ctx, const std::string& uri) override;

 private:
  friend base::Result<std::unique_ptr<StdioMCPClient>> NewStdioMCPClient(const std::string& command,
                                                                         const std::vector<std::string>& env,
                                                                         const std::vector<std::string>& args);
  StdioMCPClient() = default;
  // The raw result of one request, or the server's error message as the error.
  base::Result<std::string> sendRequest(const base::Context& ctx, const std::string& method,
                                        const std::optional<std::string>& params);
  base::Error writeLine(const std::string& line);
  void readResponses();
  void handleLine(std::string_view line);
  // Fails every waiting request: nothing answers once the server's output has ended.
  void failPending(const std::string& why);

  std::unique_ptr<base::Command> cmd_;
  std::shared_ptr<base::PipeFile> stdin_;
  std::shared_ptr<base::PipeFile> stdout_;
  std::mutex writeMu_;  // one line at a time on the child's input
  std::atomic<int64_t> requestID_{0};
  std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<base::Channel<RPCResponse>>> responses_;
  std::optional<std::string> ended_;  // why the reader stopped, under mu_
  int doneFds_[2] = {-1, -1};         // a pipe whose write end Close closes to stop the reader
  std::atomic<bool> initialized_{false};
  std::shared_mutex notifyMu_;
  std::vector<NotificationHandler> notifications_;
  ServerCapabilities capabilities_;
  base::Task reader_;
  bool closed_ = false;
};

// Starts command (looked up on the search path) with args and this process's environment
// followed by env; its standard error goes to the null device.
base::Result<std::unique_ptr<StdioMCPClient>> NewStdioMCPClient(const std::string& command,
                                                               const std::vector<std::string>& env,
                                                               const std::vector<std::string>& args);

// One line from the server as the reader reads it; false when the line is not such a message.
struct ReadMessage {
  std::string JSONRPC;
  std::optional<int64_t> ID;
  std::string Method;
  base::json::RawMessage Result;
  std::optional<ErrorObject> Error;
};
BOOST_DESCRIBE_STRUCT(ReadMessage, (), (JSONRPC, ID, Method, Result, Error))
NORVAK_TAGS(ReadMessage, {"JSONRPC", R"(json:"jsonrpc")"}, {"ID", R"(json:"id,omitempty")"},
            {"Method", R"(json:"method,omitempty")"}, {"Result", R"(json:"result,omitempty")"},
            {"Error", R"(json:"error,omitempty")"})
bool DecodeReadMessage(std::string_view line, ReadMessage& out);

}  // namespace norvak::askmate::mcp::client
