// The power-button watcher over event descriptors, the controller search, and the console
// script's start.
#include "osmason/pkg/init/gpio/gpio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/task.h"

namespace norvak::osmason::init::gpio {
namespace {

namespace fs = std::filesystem;

// One pipe stands in for each GPIO line. WatchLines closes the read ends it is given, so the
// destructor closes only the write ends; closing both could hit a number already reused.
struct Pipes {
  Pipes() {
    for (int i = 0; i < kLines; i++) {
      int p[2];
      EXPECT_EQ(0, ::pipe2(p, O_CLOEXEC));
      read.push_back(p[0]);
      write.push_back(p[1]);
    }
  }
  ~Pipes() {
    for (int fd : write) ::close(fd);
  }
  std::vector<int> read, write;
};

TEST(Watcher, AnEdgeOnAnyLineRequestsThePowerOff) {
  Pipes lines;
  char record[16] = {};
  ASSERT_EQ(16, ::write(lines.write[5], record, sizeof(record)));
  EXPECT_EQ(ErrPoweroffRequested, WatchLines(base::Context::Background(), lines.read));
}

TEST(Watcher, TheEndOfTheServicesEndsItQuietly) {
  Pipes lines;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as a failure, so the last check passes only once WatchLines has returned and
  // overwritten it.
  base::Error err = base::Error::New("not returned");
  {
    base::Task watch("watch", [&, ctx = ctx] { err = WatchLines(ctx, lines.read); });
    // The cancel may come before or after the polls begin; the result has to be the same.
    cancel();
  }
  EXPECT_FALSE(err);
}

class Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gpio-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Dir, NoControllerMeansNoTask) {
  std::ofstream(dir_ / "ttyS0").put('x');  // not a gpiochip: not looked at
  EXPECT_EQ(ErrPL061NotFound, findPL061GPIO(dir_.string()).error());
  auto r = startGPIOShutdownWatcher(base::Context::Background(), dir_.string());
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.run);
}

TEST_F(Dir, AChipThatCannotBeQueriedFailsTheStart) {
  // A regular file can be opened but rejects the ioctl. Its path appears twice in the message
  // because findPL061GPIO and isPL061GPIO both add it.
  std::ofstream(dir_ / "gpiochip0").put('x');
  auto r = startGPIOShutdownWatcher(base::Context::Background(), dir_.string());
  std::string chip = (dir_ / "gpiochip0").string();
  EXPECT_EQ("checking " + chip + ": " + chip + ": GPIO_GET_CHIPINFO_IOCTL: inappropriate ioctl for device",
            r.err.Message());
}

TEST_F(Dir, ConsoleScript) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no script
    bool fails;
  };
  std::string env = (dir_ / "env").string();
  // The path of env is appended to each body: "exit 3 #" turns it into a shell comment, "env > "
  // into the output file. The succeeding case has to stay last, since each round removes env and
  // the checks below read it.
  for (auto c : {Case{"missing", nullptr, false}, Case{"fails", "exit 3 #", true}, Case{"succeeds", "env > ", false}}) {
    SCOPED_TRACE(c.name);
    fs::path script = dir_ / "rungetty.sh";
    fs::remove(script);
    fs::remove(env);
    if (c.body) std::ofstream(script) << c.body << env << "\n";
    auto r = startGetty(base::Context::Background(), script.string());
    EXPECT_FALSE(r.run);
    EXPECT_EQ(c.fails, static_cast<bool>(r.err)) << r.err.Message();
  }
  // What the script saw: these two variables and nothing inherited (the shell adds its own).
  std::ifstream in(env);
  std::stringstream seen;
  seen << in.rdbuf();
  EXPECT_NE(std::string::npos, seen.str().find("INITGETTY=true\n"));
  EXPECT_NE(std::string::npos, seen.str().find("INSECURE=true\n"));
  EXPECT_EQ(std::string::npos, seen.str().find("HOME="));
}

}  // namespace
}  // namespace norvak::osmason::init::gpio
