// Links of the product's URL scheme as Windows hands them to linkcatch: corehost opens the page
// each names, and a link built to reach another backend route opens nothing.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

TEST_F(CorehostTest, LinkcatchOpensThePageALinkNamesAndNothingElse) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto linkcatch = [&](const std::string& link) {
    base::Command c(NORVAK_LINKCATCH_PATH, {link});
    auto [output, err] = c.Output();
    EXPECT_FALSE(err) << link << ": " << err.Message() << "\n" << output;
    EXPECT_EQ(c.ExitCode(), 0) << output;
  };
  auto linkLog = [&] {
    std::string all;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (f.path().filename() == "linkcatch.log") all += readFile(f.path().string());
    }
    return all;
  };
  // The pages the UI program was started for, each with the arguments corehost gave for it.
  auto opened = [&](const std::string& name) {
    std::vector<std::vector<std::string>> found;
    for (const auto& l : uiLaunches()) {
      if (l.Argv.empty() || l.Argv.back() != "--name=" + name) continue;
      std::vector<std::string> args;
      for (size_t i = 1; i + 1 < l.Argv.size(); ++i) {
        if (!l.Argv[i].starts_with("--analytics-enabled=")) args.push_back(l.Argv[i]);
      }
      found.push_back(std::move(args));
    }
    return found;
  };

  linkcatch("norvak-desktop://dashboard/build/b1/n1/ref/with/slashes");
  ASSERT_TRUE(await([&] { return !opened("build-details").empty(); })) << linkLog();
  EXPECT_EQ(opened("build-details").front(),
            (std::vector<std::string>{"--builder-id=b1", "--node-id=n1", "--ref-id=ref/with/slashes"}));

  // Dot segments would have the backend call its quit route; the program refuses the link and
  // says so in its log, and corehost goes on serving.
  linkcatch("norvak-desktop://dashboard/build/a/b/../../../../app/quit");
  linkcatch("norvak-desktop://dashboard/apps/web%3Fx=1");
  linkcatch("norvak-desktop://dashboard/apps/web");
  ASSERT_TRUE(await([&] { return !opened("compose-app").empty(); })) << out;
  EXPECT_EQ(opened("compose-app"), (std::vector<std::vector<std::string>>{{"--id=web"}}));
  ping();
  const std::string log = linkLog();
  EXPECT_TRUE(base::Contains(log, "failed to open build details url")) << log;
  EXPECT_TRUE(base::Contains(log, "invalid path part")) << log;

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
