// The balloon stand-in as the resource saver's peer reaches it: the program on its pipe, asked
// with curl, answering and recording what it was asked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::balloon {
namespace {

TEST(BalloonStandIn, AnswersTheTargetTakesANewOneAndRecordsBoth) {
  platform::testing::TempDir dir;
  const std::string sock = dir.path() + "/norvakVirtualization", records = dir.path() + "/records";
  base::Command b(BALLOON_PATH, {"--record", records, "--memory", "8589934592"});
  b.Env = std::vector<std::string>{"NORVAK_PIPE_DIR=" + dir.path(), "PATH=/usr/bin:/bin"};
  auto out = b.StdoutPipe();
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE(b.Start());
  std::string ready;
  char c;
  while (ready.size() < 6) {
    auto n = (*out)->Read(&c, 1);
    ASSERT_TRUE(n.ok() && *n == 1) << "no ready line: " << ready;
    ready += c;
  }
  EXPECT_EQ(ready, "ready\n");
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "--max-time", "20", "-w", " %{http_code}", "--unix-socket", sock};
    all.insert(all.end(), args.begin(), args.end());
    return base::Command("curl", all).Output().first;
  };
  EXPECT_EQ(curl({"http://ipc/memory"}), "{\"bytes\":8589934592}\n 200");
  EXPECT_TRUE(base::HasSuffix(curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"bytes":2147483648})", "http://ipc/memory"}), " 200"));
  EXPECT_EQ(curl({"http://ipc/memory"}), "{\"bytes\":2147483648}\n 200");
  EXPECT_TRUE(base::HasSuffix(curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"bytes":0})", "http://ipc/memory"}), " 400"));
  ::kill(b.Pid(), SIGTERM);
  EXPECT_FALSE(b.Wait());
  std::stringstream got;
  got << std::ifstream(records).rdbuf();
  EXPECT_EQ(got.str(),
            "{\"route\":\"GET /memory\",\"body\":{\"bytes\":8589934592}}\n"
            "{\"route\":\"POST /memory\",\"body\":{\"bytes\":2147483648}}\n"
            "{\"route\":\"GET /memory\",\"body\":{\"bytes\":2147483648}}\n");
}

}  // namespace
}  // namespace norvak::balloon
