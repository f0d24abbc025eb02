#include "common/pkg/windows/currentuser/currentuser.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace norvak::windows::currentuser {
namespace {

// The answer for group in a child whose credentials carry only gid (no supplementary groups).
std::string InChildWithGroup(gid_t gid, const std::string& group) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out = "setting credentials failed";
    if (setgroups(0, nullptr) == 0 && setegid(gid) == 0) {
      base::Error err = Manager().MemberOfLocalGroup(group);
      out = err ? err.Message() : "member";
    }
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(CurrentUserTest, GroupMembershipFromTokenAndAccounts) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the process's groups needs root";
  // root's own group: carried by the token; listed for root but no longer carried; a group
  // root is not in; one that does not exist.
  struct Case {
    gid_t carried;
    std::string group, want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "root", "member"},
           {65534, "root", "group membership is not propagated"},
           {65534, "ROOT", "looking up group: group: unknown group ROOT"},
           {65534, "daemon", "user is not a member of the group"},
           {0, "norvak-no-such-group", "looking up group: group: unknown group norvak-no-such-group"},
       }) {
    EXPECT_EQ(InChildWithGroup(c.carried, c.group), c.want) << c.group << " with gid " << c.carried;
  }
  EXPECT_EQ(Manager().SID(), "S-1-22-1-0");
}

}  // namespace
}  // namespace norvak::windows::currentuser
