// The command line's routes of a running corehost over its own home: the contexts, the hints
// and the completion.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/pipe.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

// The command-line context routes over corehost's own home: the current context, the stream of
// contexts, and a switch written to that home's config.json even when no engine restarts.
TEST_F(CorehostTest, TheContextRoutesFollowTheCommandLineConfigurationOfItsHome) {
  std::string out;
  // A home of the test's own: the switch writes config.json there.
  base::Command& corehost = start({"run", "-unattended"}, &out, {"HOME=" + root_});
  ping();
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  auto [current, err] = curl(kBackendPipe, "/clicontext");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  EXPECT_EQ(current, "{\"isCurrent\":true,\"name\":\"default\",\"type\":\"Desktop\"}\n\n200");

  base::Command events("curl", {"-sS", "-N", "-m", "3", "--unix-socket", *socket, "http://ipc/clicontext/events"});
  auto [stream, streamErr] = events.Output();
  streamErr.IgnoreError();  // curl ends the stream itself, with its time-out status
  // The engine's start adds the desktop context beside it at a moment of its own.
  const std::string firstEvent = stream.substr(0, stream.find('\n'));
  EXPECT_TRUE(firstEvent.starts_with("data: [")) << stream;
  EXPECT_TRUE(base::Contains(firstEvent, "{\"isCurrent\":true,\"name\":\"default\",\"type\":\"Desktop\"}")) << stream;

  base::Command post("curl", {"-sS", "-X", "POST", "-w", "\n%{http_code}", "--unix-socket", *socket,
                              "http://ipc/clicontext/mine"});
  auto [switched, postErr] = post.Output();
  ASSERT_FALSE(postErr) << postErr.Message();
  EXPECT_EQ(switched, "{\"message\":\"context deadline exceeded\"}\n\n500");
  // What the start-up migration put there stays beside the new current context.
  EXPECT_EQ(readFile(root_ + "/.norvak/config.json"),
            "{\n\t\"auths\": {},\n\t\"credsStore\": \"desktop\",\n\t\"currentContext\": \"mine\"\n}");

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The hints and hooks flags of the user's config.json follow the setting; the completion routes
// answer with the component's empty status.
TEST_F(CorehostTest, TheCommandLineHintsFollowTheSettingAndTheCompletionRoutesAnswer) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out, {"HOME=" + root_});
  ping();
  auto [status, err] = curl(kBackendPipe, "/clicompletion/status");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  EXPECT_EQ(status, "{\"completionPath\":\"\",\"shell\":\"\",\"status\":\"\"}\n\n200");
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  base::Command install("curl", {"-sS", "-m", "120", "-X", "POST", "-w", "\n%{http_code}", "--unix-socket", *socket,
                                 "http://ipc/clicompletion/install"});
  auto [installed, installErr] = install.Output();
  ASSERT_FALSE(installErr) << installErr.Message();
  EXPECT_TRUE(installed.ends_with("200")) << installed;

  const std::string file = root_ + "/.norvak/config.json";
  for (bool on : {false, true}) {
    const std::string text = on ? "true" : "false";
    auto [body, setErr] = curl(kBackendPipe, "/app/settings", "{\"enableCliHints\":" + text + "}");
    ASSERT_FALSE(setErr) << setErr.Message();
    EXPECT_TRUE(body.ends_with("200")) << body;
    EXPECT_EQ(readFile(file), "{\n  \"auths\": {},\n  \"credsStore\": \"desktop\",\n  \"plugins\": {\n    \"-x-cli-hints\": {\n"
                              "      \"enabled\": \"" + text + "\"\n    }\n  },\n  \"features\": {\n    \"hooks\": \"" + text +
                              "\"\n  }\n}\n");
  }
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
