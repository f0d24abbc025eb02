#include "common/pkg/logger/childoutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>

#include "base/process.h"
#include "base/testmain/wait.h"

namespace norvak::logger {
namespace {

class collecting : public Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard l(mu);
    got.append(p);
    return {p.size(), {}};
  }
  std::string Got() {
    std::lock_guard l(mu);
    return got;
  }

 private:
  std::mutex mu;
  std::string got;
};

// How many threads of this process carry `name`.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

// Both streams arrive whole, in order, once the carrying has ended; a child that is quiet for a
// while holds no thread meanwhile.
TEST(ChildOutputTest, BothStreamsArriveWholeAndAQuietChildHoldsNoThread) {
  auto to = std::make_shared<collecting>();
  std::string big(100000, 'x');
  base::Command cmd("sh", {"-c", "echo first; read _; echo second >&2; printf '%s' \"$BIG\""});
  cmd.Env = {"BIG=" + big, "PATH=/usr/bin:/bin"};
  auto in = cmd.StdinPipe();
  ASSERT_TRUE(in.ok()) << in.error().Message();
  auto out = ChildOutput::Attach(cmd, to);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_FALSE(cmd.Start());
  (*out)->Started();
  // The child waits for its input: nothing carries its output on a thread of its own (a pool
  // worker that carried "first" bears the name until it is idle again).
  EXPECT_TRUE(testmain::WaitUntil([] { return threadsNamed("child output") == 0; }))
      << "a thread carries the output of a quiet child";
  (*in)->Close().IgnoreError();
  ASSERT_FALSE(cmd.Wait());
  out->reset();  // waits for the carrying to end
  EXPECT_EQ(to->Got(), "first\nsecond\n" + big);
}

}  // namespace
}  // namespace norvak::logger
