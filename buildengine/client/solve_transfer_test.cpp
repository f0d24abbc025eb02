// Builds whose local folder the node pulls through the session and whose exports come back
// through it, against the stand-in node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "buildengine/client/client_testing.h"
#include "buildengine/client/solve.h"

namespace norvak::buildengine::client {
namespace {

namespace stdfs = std::filesystem;

// A tree of many small files in nested folders, with links of both kinds, empty folders and
// files, and several modes.
void makeTree(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i % 100) + "/e" + std::to_string(i % 7);
    if (i < 700) stdfs::create_directories(dir);
    std::string path = dir + "/f" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << "file " << i << std::string(static_cast<size_t>(i % 300), 'x');
    ::chmod(path.c_str(), i % 5 == 0 ? 0755 : i % 5 == 1 ? 0600 : 0644);
  }
  stdfs::create_directories(root + "/empty/deeper");
  ::chmod((root + "/empty").c_str(), 0750);
  std::ofstream(root + "/zero") << "";
  stdfs::create_symlink("d1/e1/f1", root + "/to-file");
  stdfs::create_symlink("/nowhere/at/all", root + "/dangling");
  ASSERT_EQ(::link((root + "/d2/e2/f2").c_str(), (root + "/hard").c_str()), 0);
}

// The tree as one archive: every entry below root in name order, owners as 0.
std::string archiveOf(const std::string& root, const std::string& out) {
  std::string cmd = "cd '" + root + "' && find . -mindepth 1 -print0 | LC_ALL=C sort -z | tar --null --no-recursion " +
                    "-T - --numeric-owner --owner=0 --group=0 --format=gnu -cf '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

std::string listing(const std::string& archive) {
  std::string out = archive + ".txt";
  std::string cmd = "tar --numeric-owner -tvf '" + archive + "' | grep -v ' \\./$' > '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SolveTransfer : public ::testing::Test {
 protected:
  SolveTransfer() : node_(R"({"status": {"t1": {}}})", {"unix://" + dir_.Join("node.sock")}) {
    auto c = New(base::Context::Background(), "unix://" + dir_.Join("node.sock"));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) c_ = std::move(*c);
  }
  std::vector<std::string> calls(const std::string& method) const { return node_.Calls(method); }

  // The trees live in memory where it can (here and in the node's own copy): a tree of many
  // small files then costs no disk writes, which a busy machine makes slow.
  struct inMemory {
    platform::testing::ScopedEnv env;
    inMemory() {
      if (stdfs::is_directory("/dev/shm")) env.Set("TMPDIR", "/dev/shm");
    }
  } mem_;
  platform::testing::TempDir dir_;
  testing::Node node_;
  std::unique_ptr<Client> c_;
};

// The context goes to the node and comes back whole through a folder export and a tar export.
TEST_F(SolveTransfer, AContextComesBackWholeThroughLocalAndTarExports) {
  const std::string src = dir_.Join("context"), out = dir_.Join("out");
  makeTree(src, 20000);
  // An export merges into what the folder holds.
  stdfs::create_directories(out);
  std::ofstream(out + "/kept-from-before") << "kept";
  std::map<std::string, std::string> md;
  SolveOpt opt;
  opt.Ref = "t1";
  opt.LocalDirs = {{"context", src}};
  opt.Exports = {{.Type = "local", .OutputDir = out},
                 {.Type = "tar", .Output = [&](const std::map<std::string, std::string>& m)
                                     -> base::Result<std::unique_ptr<sync::stream::WriteCloser>> {
                    md = m;
                    return std::unique_ptr<sync::stream::WriteCloser>(std::make_unique<testing::FileWriter>(dir_.Join("out.tar")));
                  }}};
  auto res = c_->Solve(base::Context::Background(), testing::LocalBuild("context"), opt, nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  for (const auto& c : calls("FileSync")) EXPECT_NE(c.find("\"status\":\"OK\""), std::string::npos) << c;
  ASSERT_EQ(calls("FileSend").size(), 2u);
  EXPECT_EQ(md, (std::map<std::string, std::string>{{"name", "context"}}));

  ASSERT_EQ(std::ifstream(out + "/kept-from-before").get(), 'k');
  stdfs::remove(out + "/kept-from-before");
  const std::string want = archiveOf(src, dir_.Join("src.tar"));
  const std::string got = archiveOf(out, dir_.Join("got.tar"));
  EXPECT_EQ(listing(got), listing(want));
  EXPECT_EQ(std::system(("cmp -s '" + want + "' '" + got + "'").c_str()), 0) << "the archives differ";
  // The tar stream holds the same entries, owned by root as the context is offered.
  const std::string streamed = listing(dir_.Join("out.tar"));
  EXPECT_EQ(streamed, listing(want));
}

}  // namespace
}  // namespace norvak::buildengine::client
