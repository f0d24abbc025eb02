/*
 * Tests the watcher against real files in a temporary folder, and its path filter on plain
 * strings. The fixture runs the watcher on its own thread; the main test then edits the store and
 * config.json, and uses the blocking waits to know when each edit has been taken in. Passing the
 * last state seen to the next wait makes each step depend on a new change.
 */
#include "common/cmd/corehost/internal/clicontext/watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/channel.h"
#include "cli/command/defaultcontext.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::clicontext {
namespace {

namespace fs = std::filesystem;
namespace store = cli::context::store;

// A test sets ctx_, cancel_ and watcher_ before calling Start, and TearDown needs cancel_ as well.
class WatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    paths::Init(paths::ModeHost);
    // mkdtemp rewrites the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "norvak-cliwatch-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ::unsetenv("NORVAK_HOST");
  }
  void TearDown() override {
    // The order matters: Run returns only once its context ends, and the folder is removed after
    // the watcher's thread has finished with it.
    cancel_();
    if (run_.joinable()) run_.join();
    fs::remove_all(dir_);
  }
  void Start() {
    ASSERT_FALSE(watcher_->Initialize());
    run_ = std::thread([this] { runErr_ = watcher_->Run(ctx_); });
  }
  // A bounded wait: the test fails with the context's error rather than hanging.
  base::Context Within(int seconds) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(seconds));
    cancels_.push_back(std::move(cancel));
    return ctx;
  }
  std::string dir_;
  std::unique_ptr<Watcher> watcher_ = nullptr;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread run_;
  // Written by the run_ thread, so it is read only after the join.
  base::Error runErr_;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(WatcherTest, FollowsTheCurrentContextAndTheList) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  watcher_ = std::make_unique<Watcher>(dir_ + "/.norvak");
  Start();
  // An empty name and list match the state before the first update, so this returns with the first
  // one read, whether or not it has already happened.
  auto first = watcher_->WaitForContextListChange(Within(20), "", {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->current, "default");
  ASSERT_EQ(first->contexts.size(), 1u);
  EXPECT_EQ(first->contexts[0].Name, "default");
  // A follower holds no thread: it is given the current name now and each new one after.
  base::Channel<std::string> followed(8);
  auto follow = watcher_->FollowActiveContext([&](const std::string& name) { (void)followed.TrySend(name); });
  EXPECT_EQ(followed.Recv(Within(20)), "default");

  // contexts/ did not exist at start: its folders are watched once they appear.
  auto s = store::New(dir_ + "/.norvak/contexts", cli::command::DefaultContextStoreConfig());
  ASSERT_FALSE(s->CreateOrUpdate({.Name = "mine", .Metadata = std::make_shared<store::Typed<cli::command::NorvakContext>>()}));
  auto longer = watcher_->WaitForContextListChange(Within(20), first->current, first->contexts);
  ASSERT_TRUE(longer.ok()) << longer.error().Message();
  ASSERT_EQ(longer->contexts.size(), 2u);
  EXPECT_EQ(longer->contexts[0].Name, "mine");

  // The store is left alone here, so only the name in config.json can release the next wait.
  std::ofstream(dir_ + "/.norvak/config.json") << R"({"currentContext":"mine"})";
  auto switched = watcher_->WaitForActiveContextChange(Within(20), "default");
  ASSERT_TRUE(switched.ok()) << switched.error().Message();
  EXPECT_EQ(*switched, "mine");
  EXPECT_EQ(followed.Recv(Within(20)), "mine");

  // A change inside a context folder already known is seen too.
  ASSERT_FALSE(s->CreateOrUpdate({.Name = "mine", .Metadata = std::make_shared<store::Typed<cli::command::NorvakContext>>(
                                                      cli::command::NorvakContext{"edited", std::nullopt})}));
  // The name is already "mine", so it takes a difference in the list to end this wait.
  auto edited = watcher_->WaitForContextListChange(Within(20), "mine", longer->contexts);
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  EXPECT_EQ(store::As<cli::command::NorvakContext>(edited->contexts[0].Metadata)->Description, "edited");

  // A waiter whose context ends returns at once, though nothing changed.
  auto [gone, stop] = base::WithCancel(base::Context::Background());
  stop();
  // The state passed in is the one just returned, so the condition stays false and the ended
  // context is what brings the error.
  EXPECT_TRUE(watcher_->WaitForContextListChange(gone, edited->current, edited->contexts).error());
  // The edit did not change the current name, and a follow that went hears nothing more.
  follow.Reset();
  std::ofstream(dir_ + "/.norvak/config.json") << R"({"currentContext":"default"})";
  // Once the name has left "mine" the update has been published, so the empty channel below is not
  // just a matter of looking too early.
  ASSERT_TRUE(watcher_->WaitForActiveContextChange(Within(20), "mine").ok());
  bool closed = false;
  EXPECT_EQ(followed.TryRecv(&closed), std::nullopt);
  // TearDown cancels again but skips the join, since run_ is no longer joinable. Run reports
  // success when its context ends.
  cancel_();
  run_.join();
  EXPECT_FALSE(runErr_);
}

// The watcher is never started, so /h need not exist. The id is 64 letters because the filter
// checks the length of that part and not its characters; "short" fails on its length of five. The
// folder itself is refused too, its relative path being ".".
TEST(WatcherPathsTest, OnlyConfigAndStorePathsCount) {
  Watcher w("/h/.norvak");
  std::string id(64, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"/h/.norvak/config.json", true},
      {"/h/.norvak/contexts", true},
      {"/h/.norvak/contexts/meta", true},
      {"/h/.norvak/contexts/meta/" + id, true},
      {"/h/.norvak/contexts/meta/" + id + "/meta.json", true},
      {"/h/.norvak/contexts/meta/short/meta.json", false},
      {"/h/.norvak/contexts/tls", false},
      {"/h/.norvak/contexts/meta/" + id + "/meta.json/x", false},
      {"/h/.norvak/daemon.json", false},
      {"/h/.norvak", false},
      {"/elsewhere/config.json", false},
  };
  for (auto& [p, want] : cases) EXPECT_EQ(w.isContextPath(p), want) << p;
}

}  // namespace
}  // namespace norvak::corehost::clicontext
