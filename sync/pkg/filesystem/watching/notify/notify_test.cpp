/*
 * Runs the change watcher against real temporary directories, then checks its text output and
 * record parsing on plain values. The directory tests hand a channel to a watcher, change files
 * and read the channel under a deadline, so a lost event fails a test instead of hanging it. Each
 * channel is declared before its watcher and so outlives it, as NewWatcher requires.
 */
#include "sync/pkg/filesystem/watching/notify/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace norvak::sync::filesystem::watching::notify {
namespace {

namespace fs = std::filesystem;

class Notify : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("notify-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A timeout records a failure without stopping the test and yields a default EventInfo, with
  // event 0 and an empty path.
  EventInfo Next(base::Channel<EventInfo>& c) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto e = c.Recv(ctx);
    cancel();
    if (!e) ADD_FAILURE() << "no event within 10 s";
    return e.value_or(EventInfo{});
  }
  fs::path dir_;
};

TEST_F(Notify, DeliversKernelOrPortableBitsWithTheFullPath) {
  struct Case {
    Event mask;
    Event want;
  } cases[] = {{InCreate, InCreate}, {Create, Create}};
  for (auto& c : cases) {
    base::Channel<EventInfo> ch(10);
    auto w = NewWatcher(&ch);
    ASSERT_FALSE(w->Watch(dir_.string(), c.mask));
    // Both rounds share one directory, so the mask goes into the name, f256 and then f1048576:
    // reopening an existing file would raise no creation event.
    std::string name = "f" + std::to_string(c.mask);
    std::ofstream(dir_ / name) << "x";
    auto e = Next(ch);
    EXPECT_EQ(e.GetEvent(), c.want) << String(c.mask);
    EXPECT_EQ(e.Path(), (dir_ / name).string());
    ASSERT_FALSE(w->Close());
  }
}

TEST_F(Notify, RemovedDirectoryReportsItsOwnPathAndUnwatchesCleanly) {
  base::Channel<EventInfo> ch(10);
  auto w = NewWatcher(&ch);
  auto sub = dir_ / "sub";
  fs::create_directory(sub);
  ASSERT_FALSE(w->Watch(sub.string(), Remove));
  fs::remove(sub);
  auto e = Next(ch);
  EXPECT_EQ(e.GetEvent(), Remove);
  EXPECT_EQ(e.Path(), sub.string());
  // The kernel ended this watch itself when the directory went, and Unwatch must still succeed.
  EXPECT_FALSE(w->Unwatch(sub.string()));
  EXPECT_FALSE(w->Close());
}

TEST_F(Notify, RefusesWhatItCannotDo) {
  base::Channel<EventInfo> ch(1);
  auto w = NewWatcher(&ch);
  EXPECT_EQ(w->Watch(dir_.string(), Recursive).Message(), "notify: unknown event");
  // No watch exists yet, so Unwatch has to return an error; the line after it checks that the
  // kernel's errno survives in the returned error.
  EXPECT_TRUE(w->Unwatch(dir_.string()));
  EXPECT_EQ(base::ErrnoOf(w->Watch((dir_ / "missing").string(), Create)), ENOENT);
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(NewWatcher(&ch)->Close());  // never watched anything
}

TEST_F(Notify, FullChannelDropsEventsAndKeepsRunning) {
  base::Channel<EventInfo> ch(1);
  auto w = NewWatcher(&ch);
  ASSERT_FALSE(w->Watch(dir_.string(), Create));
  for (int i = 0; i < 20; ++i) std::ofstream(dir_ / ("f" + std::to_string(i))) << "x";
  (void)Next(ch);
  // Whatever was queued before is dropped or read, and so may be a file made while the backlog
  // still fills the channel; once it has gone, a file made later arrives.
  const std::string late = (dir_ / "late").string();
  bool arrived = false;
  // At most 30 rounds of two seconds. Each makes a file with a new name, and any of the late files
  // counts, even one from an earlier round.
  for (int i = 0; i < 30 && !arrived; ++i) {
    std::ofstream(late + std::to_string(i)) << "x";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    while (!arrived) {
      auto e = ch.Recv(ctx);
      if (!e) break;
      arrived = e->Path().starts_with(late);
    }
    cancel();
  }
  EXPECT_TRUE(arrived) << "no file made after the drops was reported";
  EXPECT_FALSE(w->Close());
}

TEST(NotifyText, NamesAndRecords) {
  EXPECT_EQ(String(InCreate), "notify.InCreate");
  EXPECT_EQ(String(Create | InDelete), "notify.Create|notify.InDelete");
  EXPECT_EQ(EventInfo({}, "/a", Write).String(), "notify.Write: \"/a\"");
  // A header of four 32-bit fields and an 8-byte name field whose length includes the NUL padding.
  // On a little-endian machine the mask bytes 00 01 00 00 read as 0x100.
  uint8_t rec[16 + 8] = {};
  rec[0] = 7;                 // wd
  rec[4] = 0x00, rec[5] = 1;  // mask IN_CREATE
  rec[12] = 8;                // len
  std::memcpy(rec + 16, "ab\0\0\0\0\0\0", 8);
  auto batch = ParseBatch(rec);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].sys.wd, 7);
  EXPECT_EQ(batch[0].sys.mask, 0x100u);
  EXPECT_EQ(batch[0].name, "ab");
  EXPECT_TRUE(ParseBatch(std::span<const uint8_t>(rec, 15)).empty());
}

}  // namespace
}  // namespace norvak::sync::filesystem::watching::notify
