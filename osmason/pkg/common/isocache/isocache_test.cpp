#include "osmason/pkg/common/isocache/isocache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace norvak::osmason::common::isocache {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The digest as sha256sum prints it, so that the cache is checked against another
// implementation.
std::string Sha256sum(const std::string& path) {
  base::Command c("sha256sum", {path});
  auto [out, err] = c.Output();
  EXPECT_FALSE(err) << err.Message();
  return out.substr(0, 64);
}

class IsoCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/isocache-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    host_ = dir_ + "/host";
    fs::create_directories(host_);
    iso_ = host_ + "/norvak.iso";
    // Larger than one copy buffer, so that a copy that stops early shows.
    std::string data;
    for (int i = 0; i < 300000; i++) data += std::to_string(int64_t{i} * 7919) + "\n";
    WriteAll(iso_, data);
    digest_ = Sha256sum(iso_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Root() const { return dir_ + "/data/isocache"; }
  std::string EntryPath(const std::string& digest) const { return Root() + "/entries/norvak.iso/" + digest; }

  std::string dir_, host_, iso_, digest_;
};

TEST_F(IsoCacheTest, FirstCopyIsVerifiedAndMarkedWithItsDigest) {
  Cache cache(Root());
  auto path = cache.Copy(iso_, digest_);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, EntryPath(digest_));
  EXPECT_EQ(ReadAll(*path), ReadAll(iso_));
  EXPECT_EQ(ReadAll(*path + ".hash"), digest_);
  struct stat st;
  ASSERT_EQ(::stat((*path + ".hash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the copy and its mark: no temporary file stays behind.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(Root() + "/entries/norvak.iso")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(digest_, digest_ + ".hash"));
}

TEST_F(IsoCacheTest, PresentEntryIsNotCopiedAgain) {
  Cache cache(Root());
  ASSERT_TRUE(cache.Copy(iso_, digest_).ok());
  // The host's file is not read again: even gone, the cached copy answers.
  fs::remove(iso_);
  auto path = cache.Copy(iso_, digest_);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(Sha256sum(*path), digest_);
}

TEST_F(IsoCacheTest, CopyThatDoesNotMatchItsDigestIsRemoved) {
  Cache cache(Root());
  const std::string wrong(64, 'a');
  auto path = cache.Copy(iso_, wrong);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Message(), "expected digest " + wrong + " actual digest " + digest_);
  EXPECT_FALSE(fs::exists(EntryPath(wrong)));
  EXPECT_FALSE(fs::exists(EntryPath(wrong) + ".hash"));
}

// What a later start finds in the cache, and what it must then hold.
TEST_F(IsoCacheTest, DamagedEntriesAreCopiedAgain) {
  struct Case {
    std::string name;
    // Leaves the entry of digest_ damaged after a good first copy.
    std::function<void(const std::string& path)> damage;
  };
  const std::vector<Case> cases = {
      {"hash file edited by hand", [](const std::string& p) { WriteAll(p + ".hash", "edited"); }},
      {"hash file cut short", [this](const std::string& p) { WriteAll(p + ".hash", digest_.substr(0, 10)); }},
      {"copy gone", [](const std::string& p) { fs::remove(p); }},
      // A copy killed before its mark was written: the mark is what makes it count.
      {"copy cut short without its mark",
       [](const std::string& p) {
         fs::resize_file(p, 4096);
         fs::remove(p + ".hash");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Root());
    Cache cache(Root());
    ASSERT_TRUE(cache.Copy(iso_, digest_).ok());
    c.damage(EntryPath(digest_));
    auto path = cache.Copy(iso_, digest_);
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(Sha256sum(*path), digest_);
    EXPECT_EQ(ReadAll(*path + ".hash"), digest_);
  }
}

TEST_F(IsoCacheTest, NewDigestOfTheSameNameIsAddedBesideTheOld) {
  Cache cache(Root());
  ASSERT_TRUE(cache.Copy(iso_, digest_).ok());
  WriteAll(iso_, "a newer image");
  const std::string newer = Sha256sum(iso_);
  auto path = cache.Copy(iso_, newer);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, EntryPath(newer));
  EXPECT_EQ(ReadAll(*path), "a newer image");
  EXPECT_EQ(ReadAll(EntryPath(digest_) + ".hash"), digest_);
  EXPECT_EQ(Sha256sum(EntryPath(digest_)), digest_);
}

TEST_F(IsoCacheTest, RefusedInputsLeaveTheCacheAlone) {
  struct Case {
    std::string name, source, digest, error;
  };
  const std::vector<Case> cases = {
      {"missing source", host_ + "/none.iso", std::string(64, 'b'), "no such file or directory"},
      // Both become folders of the cache's paths: neither may lead out of its entry.
      {"digest with a separator", "", "../../../escape", "invalid digest"},
      {"digest naming the parent", "", "..", "invalid digest"},
      {"source naming the parent", host_ + "/..", std::string(64, 'b'), "invalid ISO file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(Root());
    auto path = cache.Copy(c.source.empty() ? iso_ : c.source, c.digest);
    ASSERT_FALSE(path.ok());
    EXPECT_THAT(path.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(dir_ + "/escape"));
    EXPECT_FALSE(fs::exists(dir_ + "/data/escape"));
  }
}

}  // namespace
}  // namespace norvak::osmason::common::isocache
