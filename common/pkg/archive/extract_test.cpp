#include "common/pkg/archive/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/pkg/archive/archive_testing.h"

namespace norvak::archive {
namespace {

using testing::Device;
using testing::Dir;
using testing::Entry;
using testing::File;
using testing::Link;
using testing::MakeTar;
using testing::ScratchDir;
using testing::Tree;

base::Error Extract(const std::string& tar, const std::string& dest, TarOptions options = {}) {
  return Untar(httpclient::StringBody(tar), dest, &options);
}

// Whatever a hostile archive holds, nothing outside the destination is made, changed or
// removed: the folder beside it, with a file and a link into it already standing in the
// destination, stays as it was.
TEST(Unpack, HostileArchivesWriteNothingOutside) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string wantErr;  // empty: success
    bool breakout = false;
  } cases[] = {
      {"dot-dot name", {File("../escaped", "x")}, "\"../escaped\" is outside of", true},
      {"dot-dot alone", {Dir("..")}, "\"..\" is outside of", true},
      {"dot-dot folded inside", {File("a/../../escaped", "x")}, "\"../escaped\" is outside of", true},
      {"absolute name lands inside", {File("/abs/file", "x")}, ""},
      {"symlink out", {Link(kTypeSymlink, "l", "../../outside")}, "invalid symlink", true},
      {"absolute symlink then a file through it", {Link(kTypeSymlink, "l", "/"), File("l/tmp/escaped", "x")},
       "is outside of", true},
      {"file through a link already there", {File("pre/escaped", "x")}, "is outside of", true},
      {"folder through a link already there", {Dir("pre/sub")}, "is outside of", true},
      {"hard link out", {Link(kTypeLink, "h", "../outside/secret")}, "invalid hardlink", true},
      {"hard link through a link already there", {Link(kTypeLink, "h", "pre/secret")}, "invalid hardlink", true},
      {"hard link through an absolute link", {Link(kTypeSymlink, "s", "/tmp"), Link(kTypeLink, "h", "s/x")},
       "invalid hardlink", true},
      {"character device", {Device(kTypeChar, "null")}, ""},
      {"block device", {Device(kTypeBlock, "disk")}, ""},
      {"link replaced, not its target", {File("pre", "replaced")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string outside = scratch / "outside", dest = scratch / "dest";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    testing::WriteFile(outside + "/secret", "secret");
    ASSERT_EQ(::symlink(outside.c_str(), (dest + "/pre").c_str()), 0);
    const auto before = Tree(scratch.path());

    base::Error err = Extract(MakeTar(c.entries), dest);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.wantErr), std::string::npos) << err.Message();
      EXPECT_EQ(IsBreakoutError(err), c.breakout) << err.Message();
    }
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"secret"});
    EXPECT_EQ(testing::ReadFile(outside + "/secret"), "secret");
    struct stat st;
    ASSERT_EQ(::stat((outside + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    for (const auto& p : Tree(scratch.path())) {
      if (p.starts_with("dest")) continue;
      EXPECT_NE(std::find(before.begin(), before.end(), p), before.end()) << "made outside: " << p;
    }
    EXPECT_EQ(::access((scratch.path() + "/escaped").c_str(), F_OK), -1);
    EXPECT_EQ(::access("/tmp/escaped", F_OK), -1);
  }
}

}  // namespace
}  // namespace norvak::archive
