// The user corehost runs as: its security identifier and whether it belongs to a local group.
// On this machine accounts and groups are the system's own: the process's credentials stand
// for its token (its groups are the effective and supplementary groups), the account
// database for Windows' (a user is listed in a group there). Identifiers take the form that
// maps Unix accounts into Windows ones: S-1-22-1-<uid> for users, S-1-22-2-<gid> for groups.
#pragma once

#include <string>

#include "base/error.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::windows::currentuser {

namespace detail {
const errordef::Helper& errs();
}
inline const base::Error ErrGroupMembershipNotPropagated = detail::errs().New("group membership is not propagated");
inline const base::Error ErrNotGroupMember = detail::errs().New("user is not a member of the group");

class CurrentUser {
 public:
  virtual ~CurrentUser() = default;
  // None when the process carries the group; ErrGroupMembershipNotPropagated when only the
  // account database lists the user in it; ErrNotGroupMember; or a lookup failure.
  virtual base::Error MemberOfLocalGroup(const std::string& group) = 0;
  // The text form of the user's identifier; empty when it cannot be read.
  virtual std::string SID() = 0;
};

class Manager : public CurrentUser {
 public:
  base::Error MemberOfLocalGroup(const std::string& group) override;
  std::string SID() override;
};

}  // namespace norvak::windows::currentuser
