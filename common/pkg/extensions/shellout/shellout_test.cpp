/*
 * Runs the shell-out tool against a small shell script put in place of the real command-line
 * program. The script fails until a marker file exists beside it, and the context callback handed
 * to the tool creates that marker, so a test can watch the path of failure, context creation and
 * second attempt by counting callback calls. The last test uses a tool with default options and an
 * ordinary system program instead.
 */
#include "common/pkg/extensions/shellout/shellout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"

namespace norvak::extensions::shellout {
namespace fs = std::filesystem;
namespace {

// A tool that says the context is missing until the marker exists, then prints its arguments
// and the metrics source of its environment.
struct toolDir {
  // The process id keeps parallel test processes apart. Tests within one process share the path,
  // so the destructor's removal also clears the marker for the next test.
  toolDir() : dir(fs::path(::testing::TempDir()) / ("shellout-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    std::ofstream(dir / "norvak.exe") << "#!/bin/sh\n"
                                         "if [ ! -e \"$(dirname \"$0\")/context\" ]; then\n"
                                         "  echo 'context \"desktop-linux\" does not exist' >&2; exit 1\n"
                                         "fi\n"
                                         "if [ \"$3\" = fail ]; then echo out; echo err >&2; exit 3; fi\n"
                                         "echo \"$* $NORVAK_METRICS_SOURCE\"\n";
    // A file written through a stream is not executable, and the tool has to run it.
    fs::permissions(dir / "norvak.exe", fs::perms(0755));
  }
  ~toolDir() { fs::remove_all(dir); }
  // The returned tool writes through the pointer, so the counter must outlive it.
  std::shared_ptr<Tool> tool(int* ensured) {
    Options o;
    o.binDir = [d = dir.string()]() -> base::Result<std::string> { return d; };
    o.ensureDesktopContext = [d = dir, ensured](const base::Context&) {
      ++*ensured;
      std::ofstream(d / "context") << "";
      return base::Error();
    };
    return NewTool(o);
  }
  fs::path dir;
};

TEST(ExecNorvakCmd, RunsInTheDesktopContextAndRecreatesItOnce) {
  toolDir d;
  int ensured = 0;
  auto t = d.tool(&ensured);
  Output out = t->ExecNorvakCmd(base::Context::Background(), {"image", "inspect", "x"});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Stdout, "--context desktop-linux image inspect x com.norvak.desktop.extensions\n");
  EXPECT_EQ(ensured, 1);
  out = t->ExecNorvakCmd(base::Context::Background(), {"ls"});
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(ensured, 1);
}

TEST(ExecNorvakCmd, AFailureCarriesBothOutputs) {
  toolDir d;
  int ensured = 0;
  // With the marker already there the script gets past its context check. Its third argument,
  // after "--context desktop-linux", is then "fail", which prints to both streams and exits with
  // 3.
  std::ofstream(d.dir / "context") << "";
  Output out = d.tool(&ensured)->ExecNorvakCmd(base::Context::Background(), {"fail"});
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Stdout, "out\n");
  EXPECT_EQ(out.Stderr, "err\n");
  EXPECT_TRUE(base::Contains(out.Err.Message(), "--context desktop-linux fail' : exit status 3: out\n\nerr\n"))
      << out.Err.Message();
  EXPECT_EQ(ensured, 0);
}

TEST(ExecWithContextInDir, ACancelledContextStopsTheProgram) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call means the 30 second sleep must not be waited for.
  cancel();
  Output out = NewTool()->ExecWithContextInDir(ctx, "", "sleep", {"30"}, {});
  EXPECT_TRUE(out.Err);
}

}  // namespace
}  // namespace norvak::extensions::shellout
