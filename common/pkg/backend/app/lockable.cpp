#include "common/pkg/backend/app/lockable.h"

#include "base/json_any.h"

namespace norvak::backend::app {
namespace {
template <typename L>
L Unlocked(const L& self, const L& other) {
  if (self.Locked) return self;
  L out;
  out.Value = other.Value;
  return out;
}
}  // namespace

LockableBool LockableBool::WithValue(const LockableBool& other) const { return Unlocked(*this, other); }
LockableInt LockableInt::WithValue(const LockableInt& other) const { return Unlocked(*this, other); }
LockableString LockableString::WithValue(const LockableString& other) const { return Unlocked(*this, other); }
LockableNorvakdConfiguration LockableNorvakdConfiguration::WithValue(const LockableNorvakdConfiguration& other) const {
  return Unlocked(*this, other);
}
base::json::Any LockableBool::GetLockableValue() const { return Value; }
base::json::Any LockableInt::GetLockableValue() const { return Value; }
base::json::Any LockableString::GetLockableValue() const { return Value; }
base::json::Any LockableStringArray::GetLockableValue() const { return Value; }
base::json::Any LockableNorvakdConfiguration::GetLockableValue() const { return Value; }
LockableNorvakdConfiguration LockableNorvakdConfiguration::GetLockable() const { return *this; }

LockableStringArray LockableStringArray::WithValue(const LockableStringArray& other) const {
  LockableStringArray out = Unlocked(*this, other);
  if (!Locked) out.AllowedValues = other.AllowedValues;
  return out;
}

}  // namespace norvak::backend::app
