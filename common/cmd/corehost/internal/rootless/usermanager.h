// The current user's membership of a local group, as the privileged-service mode manager needs
// it. On this machine local groups are the system's groups: a user listed in the group whose
// logon (this process's supplementary groups) does not carry it yet has been added since
// logging on. The superuser counts as a member of every group: no group check refuses it the
// service's pipe.
#pragma once

#include <string>

#include "base/error.h"

namespace norvak::corehost::rootless {

inline const base::Error ErrGroupMembershipNotPropagated = base::Error::New("group membership is not propagated");
inline const base::Error ErrNotGroupMember = base::Error::New("user is not a member of the group");

class UserManager {
 public:
  virtual ~UserManager() = default;
  // No error when the current user belongs to group and the logon carries it.
  virtual base::Error CheckGroupMembership(const std::string& group) = 0;
};

class systemUserManager : public UserManager {
 public:
  base::Error CheckGroupMembership(const std::string& group) override;
};

}  // namespace norvak::corehost::rootless
