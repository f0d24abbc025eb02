/*
 * Runs the ExtensionsEnabled interceptor on a real server behind a Unix socket and asks it with
 * curl, once for each outcome of reading the settings: a failure, off and on. Each case serves
 * under its own name, and the full reply, body and status together, is compared with the expected
 * text.
 */
#include "common/cmd/corehost/internal/extensions/manager/manager.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/process.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::corehost::extensions::manager {
namespace {

using ExtensionsGate = ipc::testing::IPCTest;

// The gate's two refusals and its pass, for a route, a built-in route and a path without one.
TEST_F(ExtensionsGate, AdmitsRequestsOnlyWhileExtensionsAreEnabled) {
  struct Case {
    std::string name;
    std::optional<bool> enabled;  // none: the settings cannot be read
    // Body, newline and status in one string, the form that curl's -w option below gives the
    // output.
    std::string answer;
  };
  const std::string unreadable =
      R"({"message":"could not retrieve Desktop settings, check if Norvak Desktop is installed properly"})";
  const std::string disabled =
      R"({"message":"extensions disabled in settings, select 'enable Norvak extensions' if you want to use them"})";
  for (const Case& c : std::vector<Case>{{"unreadable", std::nullopt, unreadable + "\n\n403"},
                                         {"disabled", false, disabled + "\n\n403"},
                                         {"enabled", true, "open\n200"}}) {
    auto* server = MakeServer("gate-" + c.name, "desktop_extensions");
    // Stands in for the settings backend: an empty `enabled` becomes an error, otherwise the map
    // holds just the one key that this test varies.
    server->Use({ExtensionsEnabled([&c](const base::Context&) -> base::Result<backend::app::FlatSettings> {
      if (!c.enabled) return base::Error::New("connection refused");
      return backend::app::FlatSettings{{"extensionsEnabled", *c.enabled}};
    })});
    server->GET("/version", [](ipc::Session& s) { return s.String("open"); });
    ServePipe(*server, "gate-" + c.name);
    for (const std::string path : {"/version", "/ping", "/no/route"}) {
      base::Command curl("curl", {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--unix-socket", SocketPath("gate-" + c.name),
                                  "http://ipc" + path});
      auto [out, err] = curl.Output();
      ASSERT_FALSE(err) << err.Message();
      // An empty `enabled` counts as false here, so unreadable settings must refuse like disabled
      // ones, though with their own message.
      if (c.enabled.value_or(false)) {
        // A 404 is a pass as well: the request got through the gate and only then found no route.
        EXPECT_TRUE(out.ends_with("\n200") || out.ends_with("\n404")) << path << ": " << out;
        if (path == "/version") {
          EXPECT_EQ(out, c.answer);
        }
      } else {
        EXPECT_EQ(out, c.answer) << c.name << " " << path;
      }
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::extensions::manager
