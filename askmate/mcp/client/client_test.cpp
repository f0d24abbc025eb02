#include "askmate/mcp/client/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testmain/wait.h"
#include "base/time.h"
#include "platform/env_testing.h"

namespace norvak::askmate::mcp::client {
namespace {

const std::string kEverything = NORVAK_MCP_PEERS "/node_modules/.bin/mcp-server-everything";

ClientCapabilities noCapabilities() { return {}; }
Implementation us() { return {"askmate-test", "1.0.0"}; }

base::Context withTimeout(base::Duration d) {
  static std::vector<base::CancelFunc> cancels;  // the timers end with the test program
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  cancels.push_back(cancel);
  return ctx;
}

std::string text(const CallToolResult& r) {
  return r.Content.empty() ? "" : r.Content[0].value("text", "");
}

// The reference server from npm: the handshake at our revision, its tools and a call.
TEST(EverythingServerTest, HandshakeListAndCall) {
  auto c = NewStdioMCPClient(kEverything, {}, {"stdio"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto ctx = withTimeout(std::chrono::seconds(30));
  auto init = (*c)->Initialize(ctx, std::string(LATEST_PROTOCOL_VERSION), noCapabilities(), us());
  ASSERT_TRUE(init.ok()) << init.error().Message() << " (scripts/setup installs the MCP peers)";
  EXPECT_EQ(init->ProtocolVersion, "2024-11-05");
  EXPECT_EQ(init->ServerInfo.Name, "mcp-servers/everything");
  EXPECT_TRUE(init->Capabilities.Tools.has_value());

  auto tools = (*c)->ListTools(ctx, "");
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  const Tool* echo = nullptr;
  for (const auto& t : tools->Tools) {
    if (t.Name == "echo") echo = &t;
  }
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->InputSchema.Type, "object");
  EXPECT_EQ(echo->InputSchema.Required, std::vector<std::string>{"message"});

  CallToolParams call;
  call.Name = "echo";
  call.Arguments["message"] = "hello there";
  auto r = (*c)->CallTool(ctx, call);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(text(*r), "Echo: hello there");
  EXPECT_FALSE(r->IsError);

  // A tool the server does not have: its answer, whichever form it takes, is not a success.
  call.Name = "no-such-tool";
  auto missing = (*c)->CallTool(ctx, call);
  EXPECT_TRUE(!missing.ok() || missing->IsError);

  EXPECT_FALSE((*c)->Ping(ctx));
  EXPECT_FALSE((*c)->Close());
}

// A peer written for the cases no real server makes on purpose; it keeps what it read.
class ScriptedPeerTest : public ::testing::Test {
 protected:
  std::string received() {
    std::ifstream in(dir_.path() + "/in.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  platform::testing::TempDir dir_;
};

TEST_F(ScriptedPeerTest, IdsErrorsStrayAnswersAndNotifications) {
  const std::string script =
      "exec 3>\"$0\"\n"
      "read l; echo \"$l\" >&3\n"
      // A notification nobody handles, then the answer with a text id, which is not ours.
      "echo '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\"}}'\n"
      "echo '{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"protocolVersion\":\"bad\"}}'\n"
      "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},"
      "\"serverInfo\":{\"name\":\"scripted\",\"version\":\"1\"}}}'\n"
      "read l; echo \"$l\" >&3\n"
      "read l; echo \"$l\" >&3\n"
      "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}'\n"
      "read l; echo \"$l\" >&3\n"
      // An answer nobody waits for, then the real one.
      "echo '{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}'\n"
      "echo '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"tools\":[{\"name\":\"t\",\"inputSchema\":{\"type\":\"object\"}}]}}'\n"
      "cat >/dev/null\n";
  auto c = NewStdioMCPClient("sh", {}, {"-c", script, dir_.path() + "/in.log"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto ctx = withTimeout(std::chrono::seconds(10));

  auto early = (*c)->ListTools(ctx, "");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "client not initialized");

  auto init = (*c)->Initialize(ctx, "2024-11-05", noCapabilities(), us());
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_EQ(init->ServerInfo.Name, "scripted");

  auto refused = (*c)->ListTools(ctx, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Method not found");

  auto tools = (*c)->ListTools(ctx, "");
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  ASSERT_EQ(tools->Tools.size(), 1u);
  EXPECT_FALSE((*c)->Close());

  EXPECT_EQ(received(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"askmate-test","version":"1.0.0"}}})" "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})" "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})" "\n"
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})" "\n");
}

TEST_F(ScriptedPeerTest, ServerThatStopsAnsweringAndOneThatEnds) {
  // Reads the handshake and never answers: the caller's context ends the wait.
  auto silent = NewStdioMCPClient("sh", {}, {"-c", "cat >/dev/null"});
  ASSERT_TRUE(silent.ok());
  auto init = (*silent)->Initialize(withTimeout(std::chrono::milliseconds(100)), "2024-11-05", noCapabilities(), us());
  ASSERT_FALSE(init.ok());
  EXPECT_TRUE(base::Is(init.error(), base::ErrDeadlineExceeded)) << init.error().Message();
  EXPECT_FALSE((*silent)->Close());

  // A server that exits fails the waiting request at once instead of leaving it to its
  // deadline, and Close reports its exit status.
  auto gone = NewStdioMCPClient("sh", {}, {"-c", "read l; exit 3"});
  ASSERT_TRUE(gone.ok());
  auto lost = (*gone)->Initialize(withTimeout(std::chrono::seconds(30)), "2024-11-05", noCapabilities(), us());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().Message(), "server closed its output");
  auto closed = (*gone)->Close();
  EXPECT_TRUE(closed);
  EXPECT_EQ(closed.Message(), "exit status 3");
}

TEST(StartTest, MissingProgram) {
  auto c = NewStdioMCPClient("/nonexistent/mcp-server", {}, {});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with("failed to start command: ")) << c.error().Message();
}

// Our own client and server together: results marked as errors, failed calls and a
// notification the server sends in the middle of a call.
TEST(OwnServerTest, CallsAndNotifications) {
  auto c = NewStdioMCPClient(NORVAK_MCPSERVE, {}, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::string> notes;
  std::mutex mu;
  (*c)->OnNotification([&](const JSONRPCNotification& n) {
    std::lock_guard lock(mu);
    notes.push_back(n.Method + " " + n.Params.AdditionalFields.at("data").get<std::string>());
  });
  const auto ctx = withTimeout(std::chrono::seconds(30));
  auto init = (*c)->Initialize(ctx, "2024-11-05", noCapabilities(), us());
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_EQ(init->ServerInfo.Name, "norvak");

  struct Case {
    std::string tool;
    std::string want;  // the text, or the error
    bool isError;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"echo", "Echo: m", false, false},
      {"fail", "failed: m", true, false},
      {"broken", "the tool broke", false, true},
      {"notify", "notified", false, false},
      {"missing", "Tool not found: missing", false, true},
  };
  for (const auto& tc : cases) {
    CallToolParams p;
    p.Name = tc.tool;
    p.Arguments["message"] = "m";
    auto r = (*c)->CallTool(ctx, p);
    if (tc.fails) {
      ASSERT_FALSE(r.ok()) << tc.tool;
      EXPECT_EQ(r.error().Message(), tc.want);
      continue;
    }
    ASSERT_TRUE(r.ok()) << tc.tool << ": " << r.error().Message();
    EXPECT_EQ(text(*r), tc.want);
    EXPECT_EQ(r->IsError, tc.isError) << tc.tool;
  }
  auto prompts = (*c)->ListPrompts(ctx, "");
  ASSERT_FALSE(prompts.ok());
  EXPECT_EQ(prompts.error().Message(), "Prompts not supported");
  // The server sends its notifications from a queue of their own: the tool's answer may come
  // before the notification it made.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !notes.empty();
  }, std::chrono::seconds(10)));
  EXPECT_FALSE((*c)->Close());
  std::lock_guard lock(mu);
  EXPECT_EQ(notes, std::vector<std::string>{"notifications/message m"});
}

}  // namespace
}  // namespace norvak::askmate::mcp::client
