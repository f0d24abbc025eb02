/*
 * Checks the Unix sockets made with a chosen owner and mode, by looking at the file on disk and by
 * connecting to it. One test puts different things at the path beforehand; the other records the
 * file's mode from inside an option to see the state before permissions are given. Both set the
 * process's file-creation mask and put the old one back, since the mask could influence the modes
 * they check.
 */
#include "osmason/pkg/common/sockets/sockets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::sockets {
namespace {

// The process must be allowed to give files to user 0 and group 1234, in practice root; otherwise
// the chown fails and so does NewUnixSocket.
TEST(NewUnixSocket, ReplacesWhatIsThereAndHandsTheSocketToRootAndTheGroup) {
  platform::testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> before;
    std::string error;  // empty: the socket is made
  } cases[] = {
      {"nothing", [](const std::string&) {}, ""},
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "x"; }, ""},
      {"a stale socket",
       [](const std::string& p) {
         auto l = platform::ListenUnix(p, 0777, nullptr);
         ASSERT_TRUE(l.ok());
         // Left behind as a killed server leaves it.
         ASSERT_EQ(::link(p.c_str(), (p + ".kept").c_str()), 0);
         // The second hard link keeps the socket's file alive, so the rename leaves it at the path
         // whether or not closing the listener removed the name.
         l->reset();
         ASSERT_EQ(::rename((p + ".kept").c_str(), p.c_str()), 0);
       },
       ""},
      {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "remove %s: is a directory"},
  };
  const mode_t before = ::umask(022);
  for (const auto& c : cases) {
    // Drops the first two characters to get a distinct name for each case: "a folder" gives
    // "folder.sock" and "nothing" gives "thing.sock".
    const std::string path = dir.Join(std::string(c.name).substr(2) + ".sock");
    c.before(path);
    auto l = NewUnixSocket(path, 1234);
    if (!c.error.empty()) {
      ASSERT_FALSE(l.ok()) << c.name;
      EXPECT_EQ(l.error().Message(), base::Sprintf(c.error, path)) << c.name;
      continue;
    }
    ASSERT_TRUE(l.ok()) << c.name << ": " << l.error().Message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
    // 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0660u) << c.name;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 1234u);
    auto conn = platform::DialUnix(base::Context::Background(), path);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto accepted = (*l)->Accept(base::Context::Background());
    EXPECT_TRUE(accepted.ok()) << c.name;
  }
  // The process's own mask is left alone.
  EXPECT_EQ(::umask(before), 022u);
}

TEST(NewUnixSocketWithOpts, StartsWithoutPermissionsAndStopsAtTheFirstFailingOption) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("s.sock");
  std::vector<std::string> calls;
  // Makes an option that notes its name and the mode it finds, so the list shows both which
  // options ran and what they saw.
  auto record = [&](std::string name) -> SocketOption {
    return [&calls, name](const std::string& p) -> base::Error {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return base::Errno(errno);
      calls.push_back(name + base::Sprintf(" %04o", st.st_mode & 07777));
      return {};
    };
  };
  // With an empty mask nothing is filtered out, so a mode of 0000 must come from the socket's
  // creation itself.
  const mode_t before = ::umask(0);
  auto l = NewUnixSocketWithOpts(
      path, {record("first"), [](const std::string&) { return base::Error::New("no owner"); }, record("after")});
  ::umask(before);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "no owner");
  // "after" is missing because the second option failed before its turn came.
  EXPECT_EQ(calls, std::vector<std::string>{"first 0000"});
  // The listener is closed: nobody can connect.
  EXPECT_FALSE(platform::DialUnix(base::Context::Background(), path).ok());

  // The options' own failures name the step and the path.
  EXPECT_EQ(WithChown(0, 0)(dir.Join("none")).Message(), "chown " + dir.Join("none") + ": no such file or directory");
  EXPECT_EQ(WithChmod(0600)(dir.Join("none")).Message(), "chmod " + dir.Join("none") + ": no such file or directory");
}

}  // namespace
}  // namespace norvak::osmason::common::sockets
