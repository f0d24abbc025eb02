#include "osmason/pkg/netferry/netferry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::osmason::netferry {
namespace {

// The process logger's messages, waited for as they come.
class Messages : public logger::Hook {
 public:
  static Messages& Get() {
    static auto* m = [] {
      auto hook = std::make_shared<Messages>();
      logger::ProcessLogger()->AddHook(hook);
      return hook.get();
    }();
    return *m;
  }
  std::vector<logger::Level> Levels() override { return {logger::Level::Info}; }
  base::Error Fire(const logger::Entry& e) override {
    std::lock_guard lock(m_);
    lines_.push_back(e.message);
    cv_.notify_all();
    return {};
  }
  void Clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }
  size_t Count(const std::string& part) {
    std::lock_guard lock(m_);
    return countLocked(part);
  }
  // Until a message holds part (at most a minute, so that a fault fails rather than hangs).
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return countLocked(part) > 0; });
  }

 private:
  size_t countLocked(const std::string& part) {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

constexpr const char* kWaiting = "does not exist yet, waiting for it to be created";

TEST(WaitAndDialUnix, ConnectsAtOnceWhenTheSocketListens) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("fds.sock");
  auto l = platform::ListenUnix(path, 0600, nullptr);
  ASSERT_TRUE(l.ok());
  Messages::Get().Clear();
  auto conn = waitAndDialUnix(base::Context::Background(), path);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(Messages::Get().Count(kWaiting), 0u);
  EXPECT_EQ(Messages::Get().Count("successfully connected"), 0u);
}

// The wait itself is the shared waiting dial's; what netferry adds is its own log lines.
TEST(WaitAndDialUnix, WaitsForAMissingSocketAndSaysSo) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("guest-services/fds.sock");
  Messages::Get().Clear();
  base::Result<std::unique_ptr<netconn::FdConn>> got = base::Error::New("not dialled");
  // Bounded, so that a dial that misses the socket fails instead of hanging.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  base::Task dial("dial", [&, ctx = ctx] { got = waitAndDialUnix(ctx, path); });
  ASSERT_TRUE(Messages::Get().WaitFor(path + ": " + kWaiting));
  auto l = platform::ListenUnix(path, 0600, nullptr);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  dial.Join();
  cancel();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Messages::Get().Count(path + ": successfully connected after "), 1u);
  EXPECT_EQ(Messages::Get().Count(kWaiting), 1u);
}

// A first failure that no wait mends is returned as it is.
TEST(WaitAndDialUnix, OtherFirstFailuresEndTheDial) {
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("file")) << "x";
  auto other = waitAndDialUnix(base::Context::Background(), dir.Join("file/fds.sock"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "dial unix " + dir.Join("file/fds.sock") + ": connect: not a directory");
}

}  // namespace
}  // namespace norvak::osmason::netferry
