#include "common/cmd/corehost/internal/rootless/usermanager.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace norvak::corehost::rootless {

base::Error systemUserManager::CheckGroupMembership(const std::string& group) {
  // The group is what lets a user reach the service; the superuser reaches it whatever its groups.
  if (geteuid() == 0) return {};
  std::vector<char> buf(16384);
  struct group g;
  struct group* found = nullptr;
  int rc = getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Wrap(base::Errno(rc), "looking up the group " + group);
  if (found == nullptr) return ErrNotGroupMember;
  int n = getgroups(0, nullptr);
  std::vector<gid_t> mine(static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0 && getgroups(n, mine.data()) < 0) return base::Wrap(base::Errno(errno), "reading this logon's groups");
  if (getgid() == g.gr_gid || getegid() == g.gr_gid) return {};
  for (gid_t id : mine) {
    if (id == g.gr_gid) return {};
  }
  std::vector<char> pbuf(16384);
  struct passwd pw;
  struct passwd* me = nullptr;
  if (getpwuid_r(geteuid(), &pw, pbuf.data(), pbuf.size(), &me) != 0 || me == nullptr) {
    return ErrNotGroupMember;
  }
  for (char** m = g.gr_mem; m != nullptr && *m != nullptr; m++) {
    if (std::strcmp(*m, me->pw_name) == 0) return ErrGroupMembershipNotPropagated;
  }
  return ErrNotGroupMember;
}

}  // namespace norvak::corehost::rootless
