/*
 * Answers whether the effective user belongs to a named group and gives that user's identifier as
 * text. The check resolves the name in the account database, then asks the process's own
 * credentials, and reads the database's list for the user only when those lack the group. That
 * order is what tells a membership in force from one that is listed but not carried by the
 * process.
 */
#include "common/pkg/windows/currentuser/currentuser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::windows::currentuser {

namespace detail {
// Built on first use, since the header's inline errors call this during static initialisation,
// when a plain global might not exist yet.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("user", {});
  return h;
}
}  // namespace detail

namespace {

using detail::errs;

constexpr std::string_view kGroupSIDPrefix = "S-1-22-2-";

// A group of the account database by name or id; nullopt when there is none.
base::Result<std::optional<group>> lookupGroup(const char* name, gid_t gid, std::vector<char>& buf) {
  group g{};
  group* found = nullptr;
  // The buffer doubles from 4096 bytes on ERANGE; once it has reached 1 MiB, ERANGE is returned as
  // an error instead of growing further.
  for (buf.resize(4096);; buf.resize(buf.size() * 2)) {
    const int rc = name ? getgrnam_r(name, &g, buf.data(), buf.size(), &found)
                        : getgrgid_r(gid, &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1 << 20)) continue;
    if (rc != 0 && rc != ENOENT) return base::Errno(rc);
    break;
  }
  if (!found) return std::optional<group>{};
  // The copied struct still points into buf for its strings, so the caller must keep buf unchanged
  // while reading them.
  return std::optional<group>(g);
}

base::Result<gid_t> sidToGid(std::string_view sid) {
  if (!base::HasPrefix(sid, kGroupSIDPrefix)) return base::Errno(EINVAL);
  gid_t gid = 0;
  const std::string_view rest = sid.substr(kGroupSIDPrefix.size());
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), gid);
  // The whole rest must be digits that fit a gid_t: "S-1-22-2-100" gives 100, "S-1-22-2-100x"
  // fails.
  if (ec != std::errc() || end != rest.data() + rest.size()) return base::Errno(EINVAL);
  return gid;
}

// Whether the process's credentials carry the group.
bool tokenHas(gid_t gid) {
  // Asked separately because getgroups need not include the effective group.
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; i++) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

// The names of the groups the account database lists for the current user.
base::Result<std::vector<std::string>> groupNames() {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* me = nullptr;
  while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &me) == ERANGE && buf.size() < (1 << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!me) return base::Wrap(base::Errorf("user: unknown userid %d", geteuid()), "getting current user");
  const std::string name = pw.pw_name;
  const gid_t primary = pw.pw_gid;
  int count = 64;
  std::vector<gid_t> gids(static_cast<size_t>(count));
  // When the array is too small, the call stores the needed size in count: with 100 groups the
  // first try fails at 64 and the second fits.
  while (getgrouplist(name.c_str(), primary, gids.data(), &count) < 0) {
    if (count > 65536) return base::Wrap(base::Errno(ERANGE), "fetching group ids");
    gids.resize(static_cast<size_t>(count));
  }
  gids.resize(static_cast<size_t>(count));
  std::vector<std::string> names;
  std::vector<char> gbuf;
  for (gid_t gid : gids) {
    auto g = lookupGroup(nullptr, gid, gbuf);
    if (!g.ok() || !*g) continue;  // a group that cannot be looked up is passed over
    names.push_back((*g)->gr_name);
  }
  return names;
}

}  // namespace

std::string Manager::SID() { return base::Sprintf("S-1-22-1-%d", geteuid()); }

base::Error Manager::MemberOfLocalGroup(const std::string& name) {
  std::vector<char> buf;
  auto g = lookupGroup(name.c_str(), 0, buf);
  if (!g.ok()) return errs().Wrap(g.error(), "looking up group");
  if (!*g) return errs().Wrap(base::Errorf("group: unknown group %s", name), "looking up group");
  auto gid = sidToGid(base::Sprintf("%s%d", kGroupSIDPrefix, (*g)->gr_gid));
  if (!gid.ok()) return errs().Wrap(gid.error(), "converting gid to sid");
  if (tokenHas(*gid)) return {};
  auto names = groupNames();
  if (!names.ok()) return errs().Wrap(names.error(), "getting group ids");
  for (const std::string& n : *names) {
    if (base::EqualFold(n, name)) return ErrGroupMembershipNotPropagated;
  }
  return ErrNotGroupMember;
}

}  // namespace norvak::windows::currentuser
