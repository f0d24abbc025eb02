/*
 * Runs the file readers against real files in a fresh temporary folder and against /proc. Write
 * puts a file there and returns its path, and Pattern supplies content in which lost, repeated or
 * swapped blocks show up. The sizes and limits sit on both sides of the reader's block size and
 * small-limit threshold, and the error tests check the text as well as the kind of error.
 */
#include "base/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norvak-readfile-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so tmpl has to be a mutable string and
    // is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& data) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  fs::path dir_;
};

// Sizes around the helper's block size, where a read loop goes wrong if at all.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The factor 131 is odd, so 256 bytes in a row all differ; i >> 9 shifts the pattern every 512
  // bytes. Byte 0 is 0 but byte 65536 is 128, so neighbouring blocks are not alike.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

TEST_F(ReadFileTest, WholeFileAtAnySize) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    const std::string want = Pattern(n);
    const std::string path = Write("f" + std::to_string(n), want);
    auto got = ReadFile(path);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want) << n;
    // An O_PATH descriptor cannot be read from, but it is enough as the starting folder for
    // openat.
    const int dir = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    got = ReadFileAt(dir, dir_.string(), "f" + std::to_string(n));
    ::close(dir);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want) << n;

    std::string blocks;
    ASSERT_FALSE(ReadFileBlocks(path, [&](std::string_view b) {
      // The end of the file is not handed on as an empty block; for n = 0 the callback does not
      // run at all.
      EXPECT_FALSE(b.empty());
      blocks.append(b);
      return Error();
    }));
    EXPECT_EQ(blocks, want) << n;
  }
}

TEST_F(ReadFileTest, FilesWhoseSizeSaysNothing) {
  // /proc files report size 0 and hold text all the same; a large one needs many reads.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos);
  auto maps = ReadFile("/proc/self/maps");
  ASSERT_TRUE(maps.ok());
  EXPECT_EQ(maps->back(), '\n');
}

TEST_F(ReadFileTest, LimitedRefusesOnlyWhatIsLonger) {
  // A small limit reads without asking the file's size: the same answers on both sides of it.
  struct {
    size_t size;
    size_t limit;
    bool ok;
  } cases[] = {{70000, 70000, true}, {70000, 70001, true}, {70000, 69999, false}, {70000, 1, false},
               {70000, 0, false},    {20, 20, true},       {20, 19, false},      {20, 4096, true},
               {4097, 4096, false},  {4096, 4096, true},   {5000, 4096, false}};
  // With limit 4096 the first read has room for 4097 bytes: a file of 4097 fills it and is
  // refused, while one of 4096 passes and the next read finds the end.
  for (const auto& c : cases) {
    const std::string want = Pattern(c.size);
    const std::string path = Write("f" + std::to_string(c.size), want);
    auto got = ReadFileLimited(path, c.limit);
    EXPECT_EQ(got.ok(), c.ok) << c.size << " " << c.limit;
    if (!got.ok()) {
      EXPECT_NE(got.error().Message().find(path), std::string::npos) << got.error().Message();
    } else {
      EXPECT_EQ(*got, want) << c.size << " " << c.limit;
    }
  }
  // An empty file fits even a limit of 0, as the end of the file is noticed before the limit is
  // compared.
  EXPECT_TRUE(ReadFileLimited(Write("empty", ""), 0).ok());
}

TEST_F(ReadFileTest, ErrorsNameTheOperationAndPath) {
  const std::string missing = (dir_ / "missing").string();
  auto got = ReadFile(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsNotExist(got.error())) << got.error().Message();
  // rfind with position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(got.error().Message().rfind("open " + missing + ": ", 0), 0u) << got.error().Message();
  EXPECT_TRUE(IsNotExist(ReadFileBlocks(missing, [](std::string_view) { return Error(); })));
  // In an open folder the error still names the whole path.
  const int dir = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  got = ReadFileAt(dir, dir_.string(), "missing");
  ::close(dir);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsNotExist(got.error())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("open " + missing + ": ", 0), 0u) << got.error().Message();

  // A folder opens but does not read: the read's error, not a silent empty result.
  got = ReadFile(dir_.string());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("read " + dir_.string() + ": ", 0), 0u) << got.error().Message();
}

TEST_F(ReadFileTest, BlocksStopAtTheFirstError) {
  const std::string path = Write("f", Pattern(200000));
  int calls = 0;
  Error err = ReadFileBlocks(path, [&](std::string_view) {
    ++calls;
    return Error::New("stop");
  });
  EXPECT_EQ(err.Message(), "stop");
  // The 200000 bytes would take at least four blocks; the error from the first must end the read.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace norvak::base
