/*
 * Checks the link format byte for byte in memory, then through real files. Format and Parse are
 * tested on strings alone; the fixture adds a temporary drive so that Symlink and ReadLink can run
 * on Windows paths while the test looks at the same files through the host's file system.
 */
#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"

namespace norvak::grpcfuse::mfsymlink {
namespace {

namespace winfs = platform::winfs;
namespace fs = std::filesystem;

TEST(MfSymlinkTest, FormatIsByteExact) {
  auto got = Format("a/b");
  ASSERT_TRUE(got.ok());
  const std::string text = "XSym\n0003\n" + base::MD5Hex("a/b") + "\na/b\n";
  // 5 for the magic, 5 for the length, 33 for the digest and 4 for the target, each with its line
  // feed; 1020 zeros fill up to 1067.
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ(*got, text + std::string(1020, '\0'));
  EXPECT_EQ(Format(std::string(kMaxTarget, 'x')).value_or("").size(), kFileSize);
}

TEST(MfSymlinkTest, ParseAcceptsOnlyConsistentFiles) {
  const std::string md5 = base::MD5Hex("a/b");
  // Each refused case breaks one check of Parse. The space-padded one passes because nothing after
  // the fourth line feed is looked at, and the signed one passes without any padding.
  struct {
    std::string name, content;
    bool ok;
  } cases[] = {
      {"zero padded", "XSym\n0003\n" + md5 + "\na/b\n" + std::string(1020, '\0'), true},
      {"space padded", "XSym\n0003\n" + md5 + "\na/b\n" + std::string(1020, ' '), true},
      {"signed length", "XSym\n+003\n" + md5 + "\na/b\n", true},
      {"length too big", "XSym\n0004\n" + md5 + "\na/b\n", false},
      {"upper-case digest", "XSym\n0003\n" + base::ToUpper(md5) + "\na/b\n", false},
      {"wrong magic", "XSYM\n0003\n" + md5 + "\na/b\n", false},
      {"length not a number", "XSym\n3x\n" + md5 + "\na/b\n", false},
      {"three lines", "XSym\n0003\n" + md5, false},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.content);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.ok ? "a/b" : "file is not a symlink") << c.name;
  }
}

// Makes a temporary directory the root of all drives, so C:\name is the file c/name below root_.
// The directory is removed after each test.
class MfSymlinkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mfsymlink-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "c");
    winfs::SetDrivesRoot(root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  base::Result<std::string> Read(const std::string& path) {
    auto h = winfs::CreateFile(path, winfs::GENERIC_READ, winfs::OPEN_EXISTING, 0);
    if (!h.ok()) return h.error();
    return ReadLink(**h);
  }
  fs::path root_;
};

TEST_F(MfSymlinkFileTest, WritesReadsAndRefuses) {
  // Longer than a link file, so bytes left over from the old content would show in the size.
  std::ofstream(root_ / "c" / "existing") << std::string(5000, 'z');
  ASSERT_FALSE(Symlink("../target", R"(C:\existing)"));
  EXPECT_EQ(fs::file_size(root_ / "c" / "existing"), kFileSize);
  EXPECT_EQ(Read(R"(C:\existing)").value_or("?"), "../target");

  // A target that does not fit is refused and nothing is written or emptied.
  std::ofstream(root_ / "c" / "keep") << "data";
  // 1025 bytes, one more than fits.
  base::Error err = Symlink(std::string(kMaxTarget + 1, 'x'), R"(C:\keep)");
  EXPECT_TRUE(base::Is(err, ErrNameTooLong)) << err.Message();
  EXPECT_EQ(fs::file_size(root_ / "c" / "keep"), 4u);

  // One byte either side of the only size ReadLink accepts.
  for (size_t size : {kFileSize - 1, kFileSize + 1}) {
    std::ofstream(root_ / "c" / "odd", std::ios::trunc) << std::string(size, 'x');
    EXPECT_TRUE(Read(R"(C:\odd)").error() == ErrNotSymlink) << size;
  }
}

}  // namespace
}  // namespace norvak::grpcfuse::mfsymlink
