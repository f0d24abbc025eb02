#include "common/pkg/logger/timestamp_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logfile.h"
#include "platform/env_testing.h"

namespace norvak::logger {
namespace {

using ::testing::MatchesRegex;

const std::string kStamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{9}Z\] )";

TEST(TimestampWriterTest, StampsEveryLineAndCutsLongOnes) {
  platform::testing::TempDir dir;
  auto file = Open(dir.path(), "child.stdout");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  {
    auto w = TimestampWriter(*file);
    const std::string input = std::string(5000, 'a') + "\n" + "short\r\n" + "\n" + "split ";
    // Written in uneven pieces, as a child's output arrives.
    for (size_t pos = 0; pos < input.size(); pos += 777) {
      auto [n, err] = w->Write(input.substr(pos, 777));
      ASSERT_FALSE(err);
    }
    ASSERT_FALSE(w->Write("tail").second);
  }  // destroying the writer lets its task copy what is left and end
  ASSERT_FALSE((*file)->Close());

  std::ifstream in(dir.Join("child.stdout.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  auto lines = base::Split(ss.str(), "\n");
  ASSERT_EQ(lines.size(), 7u);  // separator, five lines, and the empty rest after the last line feed
  EXPECT_THAT(lines[1], MatchesRegex(kStamp + "a{4096}"));
  EXPECT_THAT(lines[2], MatchesRegex(kStamp + "a{904}"));
  EXPECT_THAT(lines[3], MatchesRegex(kStamp + "short"));
  EXPECT_THAT(lines[4], MatchesRegex(kStamp));
  EXPECT_THAT(lines[5], MatchesRegex(kStamp + "split tail"));
  EXPECT_EQ(lines[6], "");
}

// Fails every write.
class brokenWriter : public Writer {
 public:
  base::Partial<size_t> Write(std::string_view) override { return {0, base::Error::New("disk gone")}; }
};

TEST(TimestampWriterTest, WritesFailOnceTheTargetFailed) {
  auto w = TimestampWriter(std::make_shared<brokenWriter>());
  base::Error err;
  // Accepted until the task has met the failure and ended.
  while (!err) err = w->Write("line\n").second;
  EXPECT_EQ(err.Message(), "io: read/write on closed pipe");
}

// Two copiers (a child's stdout and stderr) share one stamped log. A process killed while they
// write loses none of the lines whose write had returned, and each stream's lines stay in order.
TEST(TimestampWriterTest, AKilledProcessKeepsEveryLineWhoseWriteReturned) {
  // Few enough lines that no rotation comes: the file alone holds them all.
  constexpr int kStreams = 2, kChunks = 3000;
  auto* returned = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>) * kStreams, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(returned, MAP_FAILED);
  for (int s = 0; s < kStreams; ++s) new (&returned[s]) std::atomic<int>(-1);
  platform::testing::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = Open(dir.path(), "monitor");
    if (!file.ok()) ::_exit(3);
    auto w = TimestampWriter(*file);
    std::vector<std::thread> copiers;
    for (int s = 0; s < kStreams; ++s) {
      copiers.emplace_back([&, s] {
        // Chunks of three lines, as a pipe's reads bring several at once.
        for (int i = 0; i < kChunks; ++i) {
          if (w->Write(base::Sprintf("s%d n%05d a\ns%d n%05d b\ns%d n%05d c\n", s, i, s, i, s, i)).second) ::_exit(4);
          returned[s].store(i, std::memory_order_release);
        }
      });
    }
    for (auto& t : copiers) t.join();
    ::pause();
    ::_exit(0);
  }
  auto written = [&] { return returned[0].load() + returned[1].load(); };
  ASSERT_TRUE(testmain::WaitUntil([&] { return written() >= kStreams * kChunks / 10; }));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

  std::ifstream in(dir.Join("monitor.log"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string separator = std::string(80, '-') + ">8\n";
  ASSERT_TRUE(text.starts_with(separator)) << text.substr(0, 100);
  text.erase(0, separator.size());
  // The kernel ends a write that the kill catches between two pages of the file, so the write
  // under way may have left only the start of its chunk, and the other copier, reached by the
  // kill a moment later, may have added whole lines after that piece. No cut write had returned.
  const std::regex whole(kStamp + "s([01]) n([0-9]{5}) ([abc])\n");
  std::vector<std::string> next(kStreams, "n00000 a");
  std::vector<int> kept(kStreams, -1);
  std::vector<bool> cut(kStreams, false);
  for (size_t p = 0; p < text.size();) {
    const size_t end = text.find('\n', p);
    std::smatch m;
    const std::string line = end == std::string::npos ? std::string() : text.substr(p, end + 1 - p);
    if (!line.empty() && line.find('[', 1) == std::string::npos && std::regex_match(line, m, whole)) {
      const int s = std::stoi(m[1]), i = std::stoi(m[2]);
      const char part = m[3].str()[0];
      EXPECT_FALSE(cut[s]) << "stream " << s << " wrote on after a piece of its chunk";
      ASSERT_EQ(base::Sprintf("n%05d %c", i, part), next[s]) << "stream " << s << "'s lines out of order or missing";
      if (part == 'c') kept[s] = i;
      next[s] = part == 'c' ? base::Sprintf("n%05d a", i + 1) : base::Sprintf("n%05d %c", i, part + 1);
      p = end + 1;
      continue;
    }
    // A piece: a stamp's start, and maybe the start of the line it stamps, up to the next stamp.
    const size_t stop = std::min(text.find('[', p + 1), text.size());
    const std::string piece = text.substr(p, stop - p);
    ASSERT_TRUE(piece.starts_with("[") && piece.back() != '\n') << "a piece of no line under way: \"" << piece << "\"";
    const size_t stamped = piece.find("] ");
    int whose = -1;
    for (int s = 0; s < kStreams && whose < 0; ++s) {
      const std::string rest = base::Sprintf("s%d %s\n", s, next[s].c_str());
      if (!cut[s] && (stamped == std::string::npos || rest.starts_with(piece.substr(stamped + 2)))) whose = s;
    }
    ASSERT_GE(whose, 0) << "a piece of no line under way: \"" << piece << "\"";
    cut[whose] = true;
    p = stop;
  }
  for (int s = 0; s < kStreams; ++s) {
    EXPECT_GE(kept[s], returned[s].load()) << "stream " << s << " lost lines whose write had returned";
  }
  ::munmap(returned, sizeof(std::atomic<int>) * kStreams);
}

// Writers that wait for their next line hold no thread, however many there are, and each one's
// lines arrive whole and in order, the last piece at its destruction.
TEST(LineWriterTest, IdleWritersHoldNoThreadAndLinesArriveInOrder) {
  std::mutex m;
  std::vector<std::vector<std::string>> got(50);
  std::vector<std::shared_ptr<Writer>> writers;
  for (size_t i = 0; i < got.size(); ++i) {
    writers.push_back(NewLineWriter("line test", [&, i](std::string_view line) {
      std::lock_guard lock(m);
      got[i].emplace_back(line);
      return true;
    }));
  }
  std::vector<std::thread> feeding;
  for (size_t i = 0; i < writers.size(); ++i) {
    feeding.emplace_back([w = writers[i]] {
      for (int n = 0; n < 200; ++n) ASSERT_FALSE(w->Write(std::to_string(n) + "\n").second);
      ASSERT_FALSE(w->Write("last, without its line feed").second);
    });
  }
  for (auto& t : feeding) t.join();
  // A worker carries the writer's name only while it hands lines on.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"line test"}).empty(); }))
      << base::Join(testmain::ThreadsNamed({"line test"}), ", ");
  writers.clear();
  std::vector<std::string> want;
  for (int n = 0; n < 200; ++n) want.push_back(std::to_string(n));
  want.push_back("last, without its line feed");
  for (const auto& lines : got) EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace norvak::logger
