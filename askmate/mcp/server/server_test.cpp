/*
 * Checks the server at three levels: HandleMessage called directly and compared with the exact
 * reply text, Listen run over a pair of pipes, and a real client started by node. The first two
 * share one echo tool, whose handler can be told to fail. The pipe fixture feeds input and drains
 * output on separate threads while Listen runs on the test's own. The last test reads a JSON
 * summary printed by the client and checks it field by field.
 */
#include "askmate/mcp/server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/process.h"

namespace norvak::askmate::mcp::server {
namespace {

const auto kBackground = base::Context::Background();

Tool echoTool() {
  Tool t;
  t.Name = "echo";
  t.InputSchema.Type = "object";
  return t;
}

// Fails unless HandleMessage has put the server in the context, so each successful echo proves
// that too. The mere presence of a "fail" argument, whatever its value, takes the handler's error
// path.
ToolHandlerFunc echoHandler() {
  return [](const base::Context& ctx, const CallToolRequest& req) -> base::Result<CallToolResult> {
    if (ServerFromContext(ctx) == nullptr) return base::Error::New("no server in the context");
    auto it = req.Params.Arguments.find("fail");
    if (it != req.Params.Arguments.end()) return base::Error::New("asked to fail");
    return TextResult("echo");
  };
}

TEST(HandleMessageTest, Replies) {
  MCPServer withTools("norvak", "0.1.0");
  withTools.AddTool(echoTool(), echoHandler());
  // Has no tools and no options, so tools/list must be refused here while withTools answers it.
  MCPServer bare("bare", "1");
  struct Case {
    MCPServer* server;
    std::string in;
    std::string want;  // "" for no reply
  };
  // The wanted texts are compared byte for byte, so field order counts as well as content. The ids
  // 7, "a-b" and 0 show that an id comes back as it was sent, quotes included, and that zero is
  // not taken for a missing one.
  const std::vector<Case> cases = {
      {&bare, "[1]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {&bare, R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {&bare, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {&bare, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {&bare, R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {&bare, R"({"jsonrpc":"2.0","id":"a-b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-b","result":{}})"},
      {&bare, R"({"jsonrpc":"2.0","id":0,"method":"ping","params":5})",
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"Invalid ping request"}})"},
      {&bare, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Tools not supported"}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Prompts not supported"}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"x"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Resources not supported"}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":3,"method":"sampling/createMessage"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method sampling/createMessage not found"}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}]}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"echo","type":"text"}]}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Tool not found: nope"}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"fail":1}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"asked to fail"}})"},
      {&withTools, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":"echo"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid call tool request"}})"},
      {&withTools,
       R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"protocolVersion":"2024-11-05","capabilities":{"prompts":{"listChanged":true},"resources":{"listChanged":true},"tools":{"listChanged":true}},"serverInfo":{"name":"norvak","version":"0.1.0"}}})"},
  };
  for (const auto& c : cases) {
    // A missing reply becomes "", which no real reply can equal because each is a JSON object.
    auto reply = c.server->HandleMessage(kBackground, c.in);
    EXPECT_EQ(reply.value_or(""), c.want) << c.in;
  }
}

TEST(HandleMessageTest, ResourcesPromptsAndNotifications) {
  // Both capabilities must be on, or AddResource and AddPrompt below would panic.
  MCPServer s("s", "1", {WithResourceCapabilities(false, true), WithPromptCapabilities(true), WithLogging()});
  Resource r;
  r.URI = "file:///fixed.txt";
  r.Name = "fixed";
  s.AddResource(r, [](const base::Context&, const ReadResourceRequest&) -> base::Result<std::vector<Any>> {
    // The keys are given as uri, text but come out sorted, which is why the wanted reply has
    // "text" first.
    return std::vector<Any>{Any{{"uri", "file:///fixed.txt"}, {"text", "fixed"}}};
  });
  ResourceTemplate t;
  t.URITemplate = "file:///{path}";
  t.Name = "files";
  s.AddResourceTemplate(t, [](const base::Context&, const ReadResourceRequest& req) -> base::Result<std::vector<Any>> {
    // Echoes the requested URI, showing that the handler receives the concrete address and not the
    // template.
    return std::vector<Any>{Any{{"uri", req.Params.URI}, {"text", "templated"}}};
  });
  Prompt p;
  p.Name = "greet";
  s.AddPrompt(p, [](const base::Context&, const GetPromptRequest& req) -> base::Result<GetPromptResult> {
    GetPromptResult out;
    // The at call throws if "who" is missing, so the case that reaches this handler supplies it.
    // The case for "other" stops at the name lookup.
    out.Messages.push_back({"user", Any{{"type", "text"}, {"text", "hi " + req.Params.Arguments.at("who")}}});
    return out;
  });
  // Written by the handler during HandleMessage itself, so it can be checked right after the loop
  // without any waiting.
  std::string seen;
  s.AddNotificationHandler("notifications/cancelled", [&](const base::Context&, const JSONRPCNotification& n) {
    seen = n.Params.AdditionalFields.at("reason").get<std::string>();
  });
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"file:///fixed.txt"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"text":"fixed","uri":"file:///fixed.txt"}]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"file:///a.txt"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"contents":[{"text":"templated","uri":"file:///a.txt"}]}})"},
      // A template's group never spans a "/".
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"file:///a/b.txt"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"No handler found for resource URI: file:///a/b.txt"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"greet","arguments":{"who":"you"}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"messages":[{"role":"user","content":{"text":"hi you","type":"text"}}]}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"other"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Prompt not found: other"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"resourceTemplates":[{"uriTemplate":"file:///{path}","name":"files"}]}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"user"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.HandleMessage(kBackground, c.in).value_or(""), c.want) << c.in;
  EXPECT_EQ(seen, "user");
  auto init = s.HandleMessage(kBackground, R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{}})");
  // WithLogging is what puts this empty object in the capabilities; without it the field is left
  // out, as the initialize case in the Replies test shows.
  EXPECT_NE(init->find(R"("logging":{})"), std::string::npos) << *init;

  MCPServer plain("p", "1");
  // The capability check comes before the handler is stored, so the null handler plays no part in
  // the panic.
  EXPECT_THROW(plain.AddResource(r, nullptr), base::Panic);
  EXPECT_THROW(plain.AddPrompt(p, nullptr), base::Panic);
}

TEST(HandleMessageTest, NotificationQueueIsBounded) {
  MCPServer s("s", "1");
  // Nothing takes from the queue here, so these 100 fill it exactly and the next one must be
  // refused at once. An Error tests false on success, hence ASSERT_FALSE.
  for (int i = 0; i < 100; i++) ASSERT_FALSE(s.SendNotificationToClient("notifications/message", {}));
  auto full = s.SendNotificationToClient("notifications/message", {});
  EXPECT_EQ(full.Message(), "notification channel full or blocked");
}

// Listen over a pair of pipes, as a client that starts the server sees it.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server reads from in_[0] and the test writes to in_[1]; for out_ the test reads [0] and
    // the server writes [1]. O_CLOEXEC keeps the ends out of programs started meanwhile, where an
    // open write end would hold back the end of input.
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    // Added before any initialize, so no list_changed notification is queued for it.
    server_.AddTool(echoTool(), echoHandler());
  }
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Writes input, closes it, serves until it ends and returns the output.
  std::string serve(const std::string& input, base::Error* result) {
    StdioServer stdio(server_);
    stdio.SetErrorLogger([this](const std::string& line) { logged_.push_back(line); });
    // A pipe holds a limited amount, so writing all the input before Listen starts could block for
    // good on the oversized line. A thread lets both sides move together.
    std::thread writer([&] {
      std::string_view rest(input);
      while (!rest.empty()) {
        const ssize_t n = ::write(in_[1], rest.data(), rest.size());
        // Stops on failure but still falls through to the close, so the server sees its input end
        // either way.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(in_[1]);
      // Marks the end as closed, so TearDown does not close a number that may since belong to
      // another descriptor.
      in_[1] = -1;
    });
    std::string out;
    // Drains the output while Listen runs; otherwise a full pipe would block the server's writes
    // and Listen would not return.
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    *result = stdio.Listen(kBackground, in_[0], out_[1]);
    ::close(out_[1]);
    // Closing this end is what lets the reader's read return 0, so it must happen before
    // reader.join().
    out_[1] = -1;
    writer.join();
    reader.join();
    return out;
  }

  MCPServer server_{"norvak", "0.1.0"};
  // -1 means not open, which lets TearDown run correctly even if SetUp stopped after the first
  // pipe.
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::vector<std::string> logged_;
};

TEST_F(ListenTest, LinesInRepliesOutAndPartialLastLineDropped) {
  // Ten bytes over the limit, to show that an overlong line costs one error reply and that the
  // lines after it are still served.
  const std::string huge(mcp::kMaxLine + 10, 'x');
  base::Error err;
  const std::string out = serve(
      "\n{\n" + huge + "\n" +
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
          R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
      &err);
  EXPECT_FALSE(err) << err.Message();
  const std::string parse = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n";
  // An empty line, a broken one and one over the limit are each a parse error; the partial
  // last request gets nothing.
  ASSERT_TRUE(out.starts_with(parse + parse + parse)) << out.substr(0, 400);
  // The second request must be the last thing written, since the third has no newline and is
  // dropped when the input ends. The initialize reply in between is not compared.
  EXPECT_TRUE(out.ends_with(R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n")) << out;
  EXPECT_EQ(out.find(R"("id":3)"), std::string::npos);
}

TEST_F(ListenTest, ToolAddedAfterInitializeIsAnnounced) {
  // Called directly, before Listen exists, just to set the flag that makes AddTool announce.
  ASSERT_TRUE(server_.HandleMessage(kBackground, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").has_value());
  // Has to come before AddTool: a notification takes the client current when it is queued, and
  // with an empty client ID Listen would skip it.
  server_.WithContext(kBackground, "stdio", "stdio");
  Tool later = echoTool();
  later.Name = "later";
  server_.AddTool(later, echoHandler());
  base::Error err;
  const std::string out = serve(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n", &err);
  EXPECT_FALSE(err);
  // Searched for anywhere in the output, because the writer task and the reading loop run side by
  // side and either line may come first.
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})" "\n"),
            std::string::npos)
      << out;
}

TEST_F(ListenTest, EndsWithTheContext) {
  StdioServer stdio(server_);
  auto [ctx, cancel] = base::WithCancel(kBackground);
  // in_[1] stays open and nothing is written, so cancelling is the one thing that can end Listen.
  // It may happen before Listen starts or while it waits for a line; the first skips the loop, the
  // second interrupts the read, and both give ErrCanceled.
  std::thread stopper([cancel = cancel] { cancel(); });
  auto err = stdio.Listen(ctx, in_[0], out_[1]);
  stopper.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
}

// The SDK's own client, started by node, starts our test server and calls every kind of tool.
TEST(PeerClientTest, SDKClientCallsOurServer) {
  // Both arguments are macros set by the build: the client script, and the server program which
  // that script starts itself.
  base::Command node("node", {NORVAK_MCP_SDK_CLIENT, NORVAK_MCPSERVE});
  node.Env = std::vector<std::string>{"NODE_PATH=" NORVAK_MCP_PEERS "/node_modules", "PATH=/usr/local/bin:/usr/bin:/bin"};
  auto [out, err] = node.Output();
  ASSERT_FALSE(err) << err.Message() << " (scripts/setup installs the MCP peers)";
  Any got = Any::parse(out);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list into macro arguments at its commas.
  EXPECT_EQ(got["server"], (Any{{"name", "norvak"}, {"version", "0.1.0"}}));
  EXPECT_EQ(got["tools"], (Any{"broken", "echo", "fail", "notify"}));
  EXPECT_EQ(got["echo"]["content"][0]["text"], "Echo: hello");
  // A tool can fail in two ways: "fail" gives an ordinary result flagged as an error, while
  // "broken" gives a JSON-RPC error with the code HandleMessage uses when a handler returns one.
  EXPECT_EQ(got["fail"]["isError"], true);
  EXPECT_EQ(got["broken"]["code"], -32603);
  EXPECT_EQ(got["missing"]["code"], -32602);
  // The "MCP error -32602: " prefix is added by the client library; the server's own text starts
  // at "Tool not found".
  EXPECT_EQ(got["missing"]["message"], "MCP error -32602: Tool not found: missing");
  // The notification the tool queued reached the client before the session ended.
  EXPECT_EQ(got["logged"], (Any{"note"}));
}

}  // namespace
}  // namespace norvak::askmate::mcp::server
