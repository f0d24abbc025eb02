#include "osmason/pkg/netferry/netferry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "platform/filepath.h"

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

// A socket bound at path that does not listen yet: it refuses until Listen.
struct BoundSocket {
  explicit BoundSocket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~BoundSocket() { ::close(fd); }
  void Listen() const { EXPECT_EQ(::listen(fd, 4), 0); }
  int fd;
};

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

TEST(WaitAndDialUnix, WaitsWhileTheSocketIsMissingOrRefuses) {
  struct Case {
    const char* name;
    // Lays the path down before the dial (the dial's folder may not exist yet) ...
    std::function<std::shared_ptr<void>(const std::string& path)> before;
    // ... and makes the socket accept once the dial waits.
    std::function<std::shared_ptr<void>(const std::string& path, std::shared_ptr<void>& laid)> then;
  } cases[] = {
      {"missing folder", [](const std::string&) { return nullptr; },
       [](const std::string& p, std::shared_ptr<void>&) -> std::shared_ptr<void> {
         auto l = platform::ListenUnix(p, 0600, nullptr);
         EXPECT_TRUE(l.ok());
         return l.ok() ? std::shared_ptr<void>(std::move(*l)) : nullptr;
       }},
      // Listening itself makes no change a watcher of the folder sees: the mode set afterwards,
      // as init's listener does, is what wakes the refused dial.
      {"bound, not listening",
       [](const std::string& p) -> std::shared_ptr<void> {
         platform::MkdirAll(platform::Dir(p), 0755).IgnoreError();
         return std::make_shared<BoundSocket>(p);
       },
       [](const std::string& p, std::shared_ptr<void>& laid) -> std::shared_ptr<void> {
         static_cast<BoundSocket*>(laid.get())->Listen();
         EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
         return nullptr;
       }},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    const std::string path = dir.Join("guest-services/fds.sock");
    auto laid = c.before(path);
    Messages::Get().Clear();
    base::Result<std::unique_ptr<platform::Conn>> got = base::Error::New("not dialled");
    // Bounded, so that a dial that misses the socket fails instead of hanging.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    base::Task dial("dial", [&, ctx = ctx] { got = waitAndDialUnix(ctx, path); });
    ASSERT_TRUE(Messages::Get().WaitFor(kWaiting)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join("guest-services").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
    auto serving = c.then(path, laid);
    dial.Join();
    cancel();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Messages::Get().Count(path + ": successfully connected after "), 1u) << c.name;
    EXPECT_EQ(Messages::Get().Count(kWaiting), 1u) << c.name;
  }
}

TEST(WaitAndDialUnix, OtherFailuresAndTheContextEndTheWait) {
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("file")) << "x";
  auto other = waitAndDialUnix(base::Context::Background(), dir.Join("file/fds.sock"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "dial unix " + dir.Join("file/fds.sock") + ": connect: not a directory");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Messages::Get().Clear();
  base::Result<std::unique_ptr<platform::Conn>> got = base::Error::New("not dialled");
  base::Task dial("dial", [&, ctx = ctx] { got = waitAndDialUnix(ctx, dir.Join("run/fds.sock")); });
  ASSERT_TRUE(Messages::Get().WaitFor(kWaiting));
  cancel();
  dial.Join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "context canceled");
}

}  // namespace
}  // namespace norvak::osmason::netferry
