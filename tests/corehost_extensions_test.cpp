// The extension manager's pipe of a running corehost, reached with real curl.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/corehost_test.h"

namespace norvak {
namespace {

constexpr const char* kExtensionsPipe = R"(\\.\pipe\norvakExtensionManagerAPI)";

// The list answers from the empty extensions folder; an install streams its progress as JSON
// events with status 200, runs the installed command-line tool against the desktop context and,
// when the tool cannot bring the image, ends with an error event and leaves nothing listed.
TEST_F(CorehostTest, TheExtensionManagerPipeListsAndStreamsAnInstallsProgress) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  std::string body;
  ASSERT_TRUE(await([&] {
    auto [b, err] = curl(kExtensionsPipe, "/extensions?ignoreStatus=true");
    body = b;
    return !err;
  })) << "the extension manager's pipe never answered:\n" << out;
  EXPECT_EQ(body, "[]\n\n200");

  auto [stream, err] = curl(kExtensionsPipe, "/extensions/org%2Fext%3A1/install?context=e2e");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(stream.starts_with(
      "data: {\"message\":\"Image not available locally, pulling org/ext:1...\",\"error\":false}\n\n"))
      << stream;
  EXPECT_NE(stream.find("\"message\":\"installation could not be completed due to: executing '"), std::string::npos)
      << stream;
  EXPECT_NE(stream.find("--context desktop-linux pull org/ext:1"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"error\":true}\n\n"), std::string::npos) << stream;
  EXPECT_TRUE(stream.ends_with("\n200")) << stream;

  auto [after, listErr] = curl(kExtensionsPipe, "/extensions?ignoreStatus=1");
  ASSERT_FALSE(listErr);
  EXPECT_EQ(after, "[]\n\n200");

  ::kill(corehost.Pid(), SIGTERM);
  EXPECT_FALSE(corehost.Wait()) << out;
}

}  // namespace
}  // namespace norvak
