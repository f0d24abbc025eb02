#include "osmason/pkg/init/certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvak::osmason::init {
namespace {

namespace fs = std::filesystem;

class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("certs-" + std::to_string(::getpid()));
    dir_ = root_ / "certs.d";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path root_, dir_;
};

TEST_F(CertsTest, ClientFilesWithPrivateKeysKeptPrivate) {
  ASSERT_TRUE(WriteClientCertificates(dir_.string(), {{"reg:5000/client.cert", "CERT"},
                                                      {"reg:5000/client.key", "KEY"},
                                                      {"other/id", "-----BEGIN PRIVATE KEY-----\n"},
                                                      {"reg:5000/ca.crt", "CA"}})
                  .ok());
  EXPECT_EQ(0644u, Mode(dir_ / "reg:5000/client.cert"));
  EXPECT_EQ(0600u, Mode(dir_ / "reg:5000/client.key"));
  EXPECT_EQ(0600u, Mode(dir_ / "other/id"));
  EXPECT_EQ("KEY", Read(dir_ / "reg:5000/client.key"));
}

TEST_F(CertsTest, NamesThatWouldLeaveTheFolderAreRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / "link");
  for (std::string name : {"/etc/passwd", "../escape.crt", "a/../../escape.crt", "a/../b.crt", "link/x.crt", "", "."}) {
    SCOPED_TRACE(name);
    auto err = WriteClientCertificates(dir_.string(), {{name, "x"}});
    EXPECT_FALSE(err.ok());
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.crt"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere/x.crt"));
  EXPECT_TRUE(WriteClientCertificates(dir_.string(), {{"./a/b.crt", "x"}}).ok());  // stays inside after cleaning
  EXPECT_EQ("x", Read(dir_ / "a/b.crt"));
}

TEST_F(CertsTest, TheBundleIsRebuiltFromItsOriginalEachTime) {
  fs::path bundle = root_ / "ca-certificates.crt";
  std::ofstream(bundle) << "SYSTEM\n";
  ASSERT_TRUE(MergeAuthorities(bundle.string(), "HOST\n").ok());
  ASSERT_TRUE(MergeAuthorities(bundle.string(), "HOST\n").ok());
  EXPECT_EQ("SYSTEM\nHOST\n", Read(bundle));
  ASSERT_TRUE(MergeAuthorities(bundle.string(), "").ok());
  EXPECT_EQ("SYSTEM\n", Read(bundle));
}

}  // namespace
}  // namespace norvak::osmason::init
