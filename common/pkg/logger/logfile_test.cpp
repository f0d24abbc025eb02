#include "common/pkg/logger/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/testmain/wait.h"
#include "platform/env_testing.h"

namespace norvak::logger {
namespace {

namespace fs = std::filesystem;

const std::string kSeparator = std::string(80, '-') + ">8\n";

class LogFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& f : opened_) f->Close().IgnoreError();
  }

  std::shared_ptr<LogFile> open(const std::string& name = "app") {
    auto f = Open(dir_, name);
    EXPECT_TRUE(f.ok()) << f.error().Message();
    if (!f.ok()) return nullptr;
    opened_.push_back(*f);
    return *f;
  }
  std::string path(const std::string& suffix = "") const { return dir_ + "/app.log" + suffix; }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::vector<std::shared_ptr<LogFile>> opened_;
};

TEST_F(LogFileTest, SameFolderAndNameShareOneFileAndOneSeparator) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->Path(), path());
  EXPECT_EQ(read(path()), kSeparator);
  EXPECT_EQ(kSeparator.size(), 83u);
}

TEST_F(LogFileTest, EachOpeningAppendsASeparatorToTheExistingFile) {
  for (int run = 0; run < 3; ++run) {
    auto f = open();
    ASSERT_TRUE(f);
    auto [n, err] = f->Write("run " + std::to_string(run) + "\n");
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 6u);
    EXPECT_FALSE(f->Close());
  }
  EXPECT_EQ(read(path()), kSeparator + "run 0\n" + kSeparator + "run 1\n" + kSeparator + "run 2\n");
}

TEST_F(LogFileTest, TheSeparatorBeginsALineAfterAnEarlierProcessCutItsLast) {
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"whole\n", "whole\n" + kSeparator}, {"t3 n00", "t3 n00\n" + kSeparator}, {"", kSeparator}}) {
    write(path(), before);
    auto f = open();
    ASSERT_TRUE(f);
    EXPECT_EQ(read(path()), after) << before;
    EXPECT_FALSE(f->Close());
  }
}

TEST_F(LogFileTest, RotatesOnlyPastTheSizeLimit) {
  write(path(), std::string(1048000 - kSeparator.size() - 1, 'a') + "\n");
  auto f = open();
  ASSERT_TRUE(f);
  auto [n, err] = f->Write(std::string(576, 'b'));  // exactly 1 MiB: no rotation
  EXPECT_EQ(n, 576u);
  EXPECT_FALSE(err);
  EXPECT_EQ(fs::file_size(path()), 1048576u);
  EXPECT_FALSE(fs::exists(path(".0")));

  EXPECT_FALSE(f->Write("c").second);
  EXPECT_EQ(fs::file_size(path(".0")), 1048576u);
  EXPECT_EQ(read(path()), "c");
}

TEST_F(LogFileTest, AWriteLargerThanTheLimitGoesWholeIntoAFreshFile) {
  auto f = open();
  ASSERT_TRUE(f);
  const std::string big(LogFile::kMaxSize + 10, 'x');
  EXPECT_FALSE(f->Write(big).second);
  EXPECT_EQ(read(path(".0")), kSeparator);
  EXPECT_EQ(fs::file_size(path()), big.size());
}

TEST_F(LogFileTest, KeepsNineOlderFilesNewestFirst) {
  auto f = open();
  ASSERT_TRUE(f);
  for (int gen = 0; gen < 12; ++gen) {
    ASSERT_FALSE(f->Write("gen " + std::to_string(gen) + "\n").second);
    ASSERT_FALSE(f->Rotate());
  }
  std::vector<std::string> want = {"app.log"};
  for (int i = 0; i < 9; ++i) want.push_back("app.log." + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  EXPECT_EQ(read(path()), "");
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(read(path("." + std::to_string(i))), "gen " + std::to_string(11 - i) + "\n") << i;
  }
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The oldest file is held open across its removal, by a rotation by hand and by size alike,
// and closed by a worker of the pool soon after.
TEST_F(LogFileTest, RemovingTheOldestFileLeavesNoDescriptorOpen) {
  auto f = open();
  ASSERT_TRUE(f);
  for (int i = 0; i < 9; ++i) write(path("." + std::to_string(i)), "old " + std::to_string(i) + "\n");
  {
    // The event loop that closes the file makes descriptors of its own as it starts: they are
    // not the file's.
    std::promise<void> ran;
    auto warm = base::EventLoop::Process().Post("warm", [&] { ran.set_value(); });
    ran.get_future().wait();
  }
  const size_t before = openDescriptors();
  ASSERT_FALSE(f->Rotate());
  ASSERT_FALSE(f->Write(std::string(LogFile::kMaxSize, 'x')).second);
  ASSERT_FALSE(f->Write("next\n").second);
  EXPECT_TRUE(testmain::WaitUntil([&] { return openDescriptors() == before; })) << openDescriptors() << " open";
  EXPECT_EQ(read(path()), "next\n");
  EXPECT_EQ(read(path(".0")), std::string(LogFile::kMaxSize, 'x'));
  EXPECT_EQ(read(path(".1")), kSeparator);
  EXPECT_EQ(read(path(".8")), "old 6\n");
}

TEST_F(LogFileTest, RotationWithOnlyTheCurrentFile) {
  auto f = open();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Rotate());
  EXPECT_EQ(read(path(".0")), kSeparator);
  EXPECT_EQ(read(path()), "");
  EXPECT_FALSE(f->Write("after\n").second);
  EXPECT_EQ(read(path()), "after\n");
}

TEST_F(LogFileTest, CloseEndsTheFileAndForgetsIt) {
  auto f = open();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(base::Is(f->Close(), base::ErrInvalid));
  auto [n, err] = f->Write("late");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(base::Is(err, base::ErrEOF));

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_NE(again.get(), f.get());
  EXPECT_EQ(read(path()), kSeparator + kSeparator);
}

TEST_F(LogFileTest, NamesTheFileSystemRejectsDoNotExist) {
  for (const std::string& name : {std::string(300, 'n'), std::string("bad\0name", 8)}) {
    auto f = Open(dir_, name);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(base::Is(f.error(), base::ErrNotExist)) << f.error().Message();
    EXPECT_TRUE(base::IsNotExist(f.error()));
  }
}

TEST_F(LogFileTest, FolderThatCannotBeCreated) {
  write(dir_ + "/plain", "x");
  auto f = Open(dir_ + "/plain/sub", "app");
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.error().Message(), ::testing::StartsWith("creating " + dir_ + "/plain/sub: "));
}

TEST_F(LogFileTest, CreatesMissingFolders) {
  auto f = Open(dir_ + "/a/b", "app");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  opened_.push_back(*f);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  EXPECT_EQ(read(dir_ + "/a/b/app.log"), kSeparator);
}

// A write the device refuses reports the system's error with the file's path: here the
// opening's separator line, to a file that is the full device.
TEST_F(LogFileTest, AWriteTheDeviceRefusesGivesItsError) {
  fs::create_symlink("/dev/full", path());
  auto f = Open(dir_, "app");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "write " + path() + ": no space left on device");
}

TEST_F(LogFileTest, WritesContinueAfterAFailedRotation) {
  auto f = open();
  ASSERT_TRUE(f);
  // The oldest file cannot be replaced: a non-empty folder is in its place.
  fs::create_directories(path(".8") + "/blocker");
  write(path(".7"), "old");
  auto [n, err] = f->Write(std::string(LogFile::kMaxSize, 'x'));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err);
  EXPECT_FALSE(f->Write("after\n").second);  // the current file is opened again
  fs::remove_all(path(".8"));
  EXPECT_FALSE(f->Rotate());
  EXPECT_EQ(read(path(".0")), kSeparator + "after\n");
}

// Each thread's lines also stay in the order it wrote them, read from the oldest file to the
// current one.
TEST_F(LogFileTest, ConcurrentWritersNeverStraddleARotation) {
  auto f = open();
  ASSERT_TRUE(f);
  const std::string body(300, 'z');
  constexpr int kThreads = 4, kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        f->Write(std::to_string(t) + ":" + std::to_string(i) + ":" + body + "\n").IgnoreError();
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> oldestFirst;
  for (int i = LogFile::MaxLogFiles - 2; i >= 0; --i) {
    if (fs::exists(path("." + std::to_string(i)))) oldestFirst.push_back(path("." + std::to_string(i)));
  }
  oldestFirst.push_back(path());
  ASSERT_GT(oldestFirst.size(), 1u) << "no rotation happened";
  int lines = 0;
  int next[kThreads] = {};
  for (const auto& name : oldestFirst) {
    std::string content = read(name);
    EXPECT_LE(content.size(), static_cast<size_t>(LogFile::kMaxSize)) << name;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      if (line + "\n" == kSeparator) continue;
      const size_t colon = line.find(':', 2);
      ASSERT_NE(colon, std::string::npos) << line.substr(0, 20);
      EXPECT_EQ(line.substr(colon), ":" + body);
      const int t = line[0] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
      EXPECT_EQ(line.substr(2, colon - 2), std::to_string(next[t]++)) << name;
      ++lines;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// A file written fast has its older files but the newest moved up once it is nearly full, before
// its rotation; the rotation, by size or by hand, then moves only the newest older file and the
// current one, and leaves the names and contents a rotation without the early move leaves.
TEST_F(LogFileTest, AFileWrittenFastMovesItsOlderFilesUpOnceBeforeItsRotation) {
  enum class Then { kRotatedBySize, kRotatedByHand, kReopenedAndRotatedByHand };
  for (const Then then : {Then::kRotatedBySize, Then::kRotatedByHand, Then::kReopenedAndRotatedByHand}) {
    SCOPED_TRACE(static_cast<int>(then));
    const bool bySize = then == Then::kRotatedBySize;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    write(path(".0"), "zero\n");
    write(path(".1"), "one\n");
    auto f = open();
    ASSERT_TRUE(f);
    const std::string line = std::string(99, 'l') + "\n";
    const int64_t nearlyFull = LogFile::kMaxSize - LogFile::kMaxSize / 32;
    for (int64_t size = static_cast<int64_t>(kSeparator.size()); size + 100 <= nearlyFull; size += 100) {
      ASSERT_FALSE(f->Write(line).second);
    }
    EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.0", "app.log.2"));
    EXPECT_EQ(read(path(".0")), "zero\n");
    EXPECT_EQ(read(path(".2")), "one\n");
    if (then == Then::kReopenedAndRotatedByHand) {
      // As the next process finds the files.
      ASSERT_FALSE(f->Close());
      opened_.clear();
      f = open();
      ASSERT_TRUE(f);
    }
    if (bySize) {
      for (int i = 0; i < 1000 && !fs::exists(path(".1")); ++i) ASSERT_FALSE(f->Write(line).second);
    } else {
      ASSERT_FALSE(f->Rotate());
    }
    EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.0", "app.log.1", "app.log.2"));
    EXPECT_EQ(read(path(".1")), "zero\n");
    EXPECT_EQ(read(path(".2")), "one\n");
    const std::string previous = read(path(".0"));
    EXPECT_TRUE(previous.starts_with(kSeparator + line) &&
                previous.ends_with(then == Then::kReopenedAndRotatedByHand ? kSeparator : line))
        << previous.size();
    EXPECT_TRUE(read(path()) == (bySize ? line : "")) << fs::file_size(path());
    f->Close().IgnoreError();
  }
}

// Writers that all find the file full at once make one rotation between them: a writer that
// waited for another's rotation writes into the new file, and moves no older file further up.
TEST_F(LogFileTest, WritersThatFindTheFileFullTogetherRotateItOnce) {
  auto f = open();
  ASSERT_TRUE(f);
  const std::string prefill(LogFile::kMaxSize - kSeparator.size() - 16, 'p');
  ASSERT_FALSE(f->Write(prefill + "\n").second);
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      f->Write(std::string(100, 'w') + "\n").IgnoreError();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(files(), ::testing::ElementsAre("app.log", "app.log.0"));
  EXPECT_TRUE(base::Contains(read(path(".0")), prefill));
  const std::string current = read(path());
  EXPECT_EQ(std::count(current.begin(), current.end(), 'w'), kThreads * 100);
}

// A process killed while its threads write loses none of the lines whose writes had returned:
// each is in the file, whole, even those that went to the system together with others'.
TEST_F(LogFileTest, AKilledProcessKeepsEveryLineWhoseWriteReturned) {
  constexpr int kThreads = 8, kLines = 2500;
  // What each writer of the child has had returned, kept where the parent reads it after the kill.
  auto* returned = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>) * kThreads, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(returned, MAP_FAILED);
  for (int t = 0; t < kThreads; ++t) new (&returned[t]) std::atomic<int>(-1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Few enough lines that no rotation comes: the file alone holds them all.
    auto f = Open(dir_, "app");
    if (!f.ok()) ::_exit(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          if ((*f)->Write(base::Sprintf("t%d n%05d %s\n", t, i, std::string(24, 'x'))).second) ::_exit(4);
          returned[t].store(i, std::memory_order_release);
        }
      });
    }
    for (auto& t : threads) t.join();
    ::pause();
    ::_exit(0);
  }
  // Killed while every thread still writes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto total = [&] {
    int n = 0;
    for (int t = 0; t < kThreads; ++t) n += returned[t].load(std::memory_order_acquire) + 1;
    return n;
  };
  while (total() < kThreads * kLines / 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  std::string text = read(path());
  ASSERT_TRUE(text.starts_with(kSeparator)) << text.substr(0, 100);
  text.erase(0, kSeparator.size());
  const auto line = [](int t, int i) { return base::Sprintf("t%d n%05d %s\n", t, i, std::string(24, 'x')); };
  // The kernel ends a write that the kill catches between two pages of the file, so a write under
  // way may have left only the start of its line, and a thread that the kill reached a moment
  // later may have added whole lines after that piece. No cut write had returned.
  std::vector<int> kept(kThreads, -1);
  std::vector<bool> cut(kThreads, false);
  for (size_t p = 0; p < text.size();) {
    int t = -1, i = -1;
    if (std::sscanf(text.c_str() + p, "t%1d n%5d", &t, &i) == 2 && t >= 0 && t < kThreads && i >= 0) {
      const std::string whole = line(t, i);
      if (text.compare(p, whole.size(), whole) == 0) {
        EXPECT_FALSE(cut[t]) << "thread " << t << " wrote on after a piece of its line";
        EXPECT_EQ(i, kept[t] + 1) << "thread " << t << "'s lines out of order or missing";
        kept[t] = i;
        p += whole.size();
        continue;
      }
    }
    // A piece holds no "t" but its first: the next line begins at the next one.
    const size_t next = std::min(text.find('t', p + 1), text.size());
    const std::string piece = text.substr(p, next - p);
    int whose = -1;
    for (int u = 0; u < kThreads && whose < 0; ++u) {
      if (!cut[u] && line(u, kept[u] + 1).starts_with(piece) && piece.back() != '\n') whose = u;
    }
    ASSERT_GE(whose, 0) << "a piece of no line under way: \"" << piece << "\" at byte " << p;
    cut[whose] = true;
    p = next;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(kept[t], returned[t].load()) << "thread " << t << " lost lines whose writes had returned";
  }
  ::munmap(returned, sizeof(std::atomic<int>) * kThreads);
}

}  // namespace
}  // namespace norvak::logger
