/*
 * Checks the event stream end to end: an HTTP server on a Unix socket in a temporary folder runs
 * one handler, and curl fetches it. The handler sends a struct, a string and an error, and the
 * test compares the response head and the exact body.
 */
#include "worktable/pkg/sse/sse.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "worktable/pkg/events/events.h"

namespace norvak::worktable::sse {
namespace {

// curl as the UI: the stream's head and its messages as they are written.
TEST(StreamTest, MessagesAreDataLinesOfJSONAndAFailureIsTheLastOne) {
  platform::testing::TempDir dir;
  const std::string sock = dir.Join("api.sock");
  auto listener = platform::ListenUnix(sock, 0600, platform::AllowUIDs({}));
  ASSERT_TRUE(listener.ok());
  ipc::HTTPServer server(base::Context::Background(), "sse-test");
  server.Add("GET", "/events", [](ipc::HTTPContext& c) -> base::Error {
    auto s = NewStream(c);
    if (base::Error err = s->Send(events::Event{"abc", "running", "", "demo"})) return err;
    if (base::Error err = s->Send(std::string("<line>"))) return err;
    return s->Error(base::Error::New("clone failed"));
  });
  // Serve holds its thread while curl runs, so it gets a task of its own.
  base::Task serving("serve", [&] { server.Serve(**listener).IgnoreError(); });
  base::Command curl("curl", {"-sS", "-N", "-i", "--unix-socket", sock, "http://localhost/events"});
  auto [out, err] = curl.Output();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // Shutdown and Join come before the first check of curl's result, since a failed ASSERT returns
  // at once and would leave the task using locals that are gone.
  server.Shutdown(ctx).IgnoreError();  // the request is over
  serving.Join();
  ASSERT_FALSE(err) << out;
  // Header names are case-insensitive in HTTP, so the head is lowered before the search.
  const std::string head = base::ToLower(out.substr(0, out.find("\r\n\r\n")));
  for (const char* h : {"http/1.1 200", "content-type: text/event-stream", "cache-control: no-cache",
                        "access-control-allow-origin: *"}) {
    EXPECT_TRUE(base::Contains(head, h)) << head;
  }
  // The 4 skips the blank line "\r\n\r\n" that ends the head.
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4),
            "data: {\"message\":{\"id\":\"abc\",\"status\":\"running\",\"message\":\"\",\"name\":\"demo\"},\"error\":false}\n\n"
            "data: {\"message\":\"\\u003cline\\u003e\",\"error\":false}\n\n"
            "data: {\"message\":\"clone failed\",\"error\":true}\n\n");
}

}  // namespace
}  // namespace norvak::worktable::sse
