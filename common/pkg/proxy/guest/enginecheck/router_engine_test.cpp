/*
 * Puts the router for a container's engine socket in front of a real engine and sends it raw HTTP
 * requests, to check which ones a deny list stops. A 500 must also carry the text "is blocked",
 * which tells a refusal from a failure of the engine. After the cases the engine is asked directly
 * whether any container was made and whether the image is still there.
 */
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/guest/guest.h"
#include "common/pkg/proxy/guest/router.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::proxy::guest {
namespace {

namespace approver = sealcell::norvak_socket_cmd_approver;

// Cuts at the first line end, so "HTTP/1.1 200 OK\r\nDate: x" gives "HTTP/1.1 200 OK"; an answer
// without one comes back whole.
std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Requests from a container's engine socket: those the deny list names never reach the
// engine, whatever form their path takes; the others get the engine's own answer.
TEST(ContainerSocketRouter, ApprovesBeforeTheEngineSeesTheRequest) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto& e = **engine;
  ASSERT_TRUE(e.ImportBusybox("localhost/busybox:latest").ok());

  auto on = [](const base::Context&) -> base::Result<bool> { return true; };
  auto inner = std::make_shared<approver::NorvakSocketCmdApprover>(
      [](const base::Context&) -> base::Result<approver::Settings> {
        // The list holds command names, not paths: "create" covers the container creation cases
        // and "rmi" the DELETE of an image.
        return approver::Settings{true, "deny", {"create", "rmi"}};
      });
  auto step = std::make_shared<NorvakSocketCmdApprover>(on, inner);
  // A returned error converts to true, so false means success.
  ASSERT_FALSE(step->Init());
  RouterConfig cfg;
  cfg.Dialer = NewSocketDialer(e.Socket(), "podman");
  cfg.NorvakSocketCmdApprover = step;
  std::string sock = e.Dir() + "/container-proxy.sock";
  testing::RunningServer server(NewRouterGuestContainerNorvakSocket(cfg), sock);
  ASSERT_TRUE(server.ok());

  const std::string body = R"({"Image":"localhost/busybox:latest","Cmd":["true"]})";
  // Escaped forms are included because "%63reate" decodes to "create" and must be refused like the
  // plain spelling.
  struct Case {
    const char* method;
    const char* target;
    const char* status;
  } cases[] = {
      {"GET", "/v1.41/containers/json", "HTTP/1.1 200 OK"},
      {"GET", "/_ping", "HTTP/1.1 200 OK"},
      {"POST", "/v1.41/containers/create", "HTTP/1.1 500 Internal Server Error"},
      {"POST", "/v1.46.9/containers/create", "HTTP/1.1 500 Internal Server Error"},
      // Unclean paths are sent to their clean form before any route sees them.
      {"POST", "//containers/create", "HTTP/1.1 301 Moved Permanently"},
      {"POST", "/v1.41/containers/%63reate", "HTTP/1.1 500 Internal Server Error"},
      {"POST", "/v1.41/images/../containers/create", "HTTP/1.1 301 Moved Permanently"},
      {"DELETE", "/v1.41/images/localhost%2Fbusybox:latest", "HTTP/1.1 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string answer = testing::RawExchange(
        sock, std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\n" +
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
    EXPECT_EQ(Status(answer), c.status) << answer;
    if (std::string(c.status).find("500") != std::string::npos) {
      EXPECT_NE(answer.find("is blocked"), std::string::npos) << answer;
    }
  }
  auto all = e.Run({"ps", "-a", "-q"});
  ASSERT_TRUE(all.ok());
  // The engine was started for this test and nothing else creates containers on it, so an empty
  // list proves that no create got through.
  EXPECT_EQ(*all, "") << "a refused create reached the engine";
  auto images = e.Run({"images", "-q"});
  ASSERT_TRUE(images.ok());
  EXPECT_NE(*images, "") << "a refused image removal reached the engine";
}

}  // namespace
}  // namespace norvak::proxy::guest
