#include <gtest/gtest.h>

#include "cli/command/cli.h"
#include "cli/command/defaultcontext.h"
#include "cli/context/norvak/endpoint.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"
#include "forgewatch/buildermanager/manager.h"
#include "forgewatch/logger/logger.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::buildermanager {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// A home and configuration folder of the test's own, where no engine answers unless a context
// names the test's engine socket ("engine.sock" in the folder).
struct ownHome {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  ownHome() {
    env.Set("HOME", dir.Join("home"));
    env.Set("NORVAK_CONFIG", dir.Join("home/.norvak"));
    env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
    env.Set("NORVAK_HOST", "unix://" + dir.Join("no-engine.sock"));
  }
  base::Error nameEngine(norvakcli::Ref& ref, const std::string& context) {
    return ref.CLI()->ContextStore()->CreateOrUpdate(
        {.Name = context,
         .Metadata = std::make_shared<cli::context::store::Typed<cli::command::NorvakContext>>(),
         .Endpoints = {{cli::context::norvak::NorvakEndpoint,
                        std::make_shared<cli::context::store::Typed<cli::context::norvak::EndpointMeta>>(
                            cli::context::norvak::EndpointMeta{"unix://" + dir.Join("engine.sock"), false})}}});
  }
};

// The probe against an engine of the test's own, named by the desktop's context.
TEST(ProbeEngineTest, WarnsOfAnEngineThatRefusesTheBuildConnectionOnly) {
  ownHome home;
  auto& dir = home.dir;
  home.env.Unset("WSL_DISTRO_NAME");
  int status = 101;
  auto engine = httpclient::httptest::Server::Start(
      [&](const RecordedRequest&) {
        if (status != 101) return Reply{.Status = status};
        Reply r;
        r.Raw = [](netconn::Conn& c) {
          const std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
          (void)c.Write(head.data(), head.size());
        };
        return r;
      },
      {.unix_path = dir.Join("engine.sock")});
  ASSERT_TRUE(engine.ok());
  auto ref = norvakcli::Ref::New();
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto captured = std::make_shared<norvak::logger::testing::CapturedLog>();
  forgewatch::logger::Log().logger().AddHook(captured);

  // No context of that name: the client cannot be made.
  ProbeEngine(**ref);
  auto warned = captured->Take(norvak::logger::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("failed to create norvak client for desktop-linux context: ", 0), 0u) << warned[0];

  ASSERT_FALSE(home.nameEngine(**ref, "desktop-linux"));
  const struct {
    int status;
    bool warns;
  } cases[] = {{101, false}, {500, true}, {404, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    const size_t before = (*engine)->Requests().size();
    ProbeEngine(**ref);
    auto requests = (*engine)->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Method, "POST");
    EXPECT_EQ(requests.back().Target, "/grpc");
    EXPECT_EQ(requests.back().Header.Get("Upgrade"), "h2c");
    warned = captured->Take(norvak::logger::Level::Warn);
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) EXPECT_EQ(warned[0].rfind("failed to dial norvak daemon on desktop-linux context: ", 0), 0u) << warned[0];
  }

  // Inside a WSL distribution the default context is the desktop's: here it names an engine
  // that is not running, which is no news.
  home.env.Set("WSL_DISTRO_NAME", "Ubuntu");
  const size_t before = (*engine)->Requests().size();
  ProbeEngine(**ref);
  EXPECT_EQ((*engine)->Requests().size(), before);
  EXPECT_TRUE(captured->Take(norvak::logger::Level::Warn).empty());
}

// A node of the local engine's driver whose only worker is the embedded build engine's "tavro"
// shows the identifier of the engine behind its context; any other node its workers as reported.
TEST(EngineWorkerIDsTest, TheEmbeddedWorkerIsNamedByItsEngine) {
  ownHome home;
  auto& dir = home.dir;
  int status = 200;
  auto engine = httpclient::httptest::Server::Start(
      [&](const RecordedRequest& r) {
        Reply reply;
        reply.Headers = {{"Api-Version", "1.41"}, {"Content-Type", "application/json"}};
        if (r.Target.find("/info") == std::string::npos) return reply;
        reply.Status = status;
        reply.Body = status == 200 ? R"({"ID":"ENGINE-7Q2K"})" : R"({"message":"engine broken"})";
        return reply;
      },
      {.unix_path = dir.Join("engine.sock")});
  ASSERT_TRUE(engine.ok());
  auto ref = norvakcli::Ref::New();
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  ASSERT_FALSE(home.nameEngine(**ref, "mill"));
  auto captured = std::make_shared<norvak::logger::testing::CapturedLog>();
  forgewatch::logger::Log().logger().AddHook(captured);

  using IDs = std::vector<std::string>;
  const struct {
    const char* name;
    bool tavroDriver;
    IDs reported;
    std::string node;
    int status;
    IDs want;
    std::string logged;  // the start of the one error logged, if any
  } cases[] = {
      {"the embedded worker", true, {"tavro"}, "mill", 200, {"ENGINE-7Q2K"}, ""},
      {"another driver", false, {"tavro"}, "mill", 200, {"tavro"}, ""},
      {"more workers", true, {"tavro", "w2"}, "mill", 200, {"tavro", "w2"}, ""},
      {"a worker of its own", true, {"w1"}, "mill", 200, {"w1"}, ""},
      {"no context of the node's name", true, {"tavro"}, "gone", 200, {"tavro"},
       "failed to create norvak client to retrieve tavro engine id: "},
      {"an engine that fails", true, {"tavro"}, "mill", 500, {"tavro"},
       "failed to get norvak info to retrieve tavro engine id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    EXPECT_EQ(EngineWorkerIDs(base::Context::Background(), (*ref)->CLI(), c.tavroDriver, c.node, c.reported), c.want);
    auto errors = captured->Take(norvak::logger::Level::Error);
    ASSERT_EQ(errors.size(), c.logged.empty() ? 0u : 1u);
    if (!c.logged.empty()) EXPECT_EQ(errors[0].rfind(c.logged, 0), 0u) << errors[0];
  }
}

}  // namespace
}  // namespace norvak::forgewatch::buildermanager
