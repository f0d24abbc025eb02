/*
 * Checks request records before they are sent and converts the detail of a package conflict
 * between JSON text and its two typed variants. The Validate methods trim text first, then measure
 * it, and return at the first fault. The conflict methods are thin wrappers over three templates
 * that decode, replace or merge the single text held in union_.
 */
#include "common/pkg/orgsettings/orgsettingsapi/records.h"

#include "base/format.h"
#include "base/regex.h"
#include "base/strings.h"

namespace norvak::orgsettings::orgsettingsapi {

namespace {

// Compared with std::string::size(), so these count bytes. Both ends are allowed: a name of 4 or
// of 36 passes.
constexpr size_t kMinName = 4;
constexpr size_t kMaxName = 36;
constexpr size_t kMaxDescription = 512;
constexpr size_t kMinUsername = 4;
constexpr size_t kMaxUsername = 30;
// Limits the users-info request only; ValidateUsers sets no upper count.
constexpr size_t kMaxUsers = 100;

const base::Regexp& UsernamePattern() {
  // Compiled once, on first use. The pattern repeats kMinUsername and kMaxUsername, so all three
  // must change together.
  static const base::Regexp re = base::Regexp::MustCompile("^[a-z0-9]{4,30}$");
  return re;
}

base::Error ValidateName(std::string& name) {
  // Writes the trimmed text back, so what was measured is also what gets sent: "  abcd " becomes
  // "abcd" and just passes.
  name = std::string(base::TrimSpace(name));
  if (name.size() < kMinName) return base::Errorf("name \"%s\" should be at least %d characters long", name, kMinName);
  if (name.size() > kMaxName) return base::Errorf("name \"%s\" is longer than 36 characters", name);
  return {};
}

base::Error ValidateDescription(std::string& description) {
  description = std::string(base::TrimSpace(description));
  if (description.size() > kMaxDescription) {
    return base::Errorf("description \"%s\" is longer than 512 characters", description);
  }
  return {};
}

base::Error ValidateUsers(const std::optional<std::vector<std::string>>& users) {
  // An unset list is fine, and so is an empty one, since the loop then has nothing to check.
  if (!users) return {};
  for (size_t i = 0; i < users->size(); i++) {
    if (base::Error err = validateUsername(i, (*users)[i])) return err;
  }
  return {};
}

// Members of the new object are merged into the held one member by member where both are objects.
void DeepMerge(Any& into, const Any& from) {
  if (!into.is_object() || !from.is_object()) {
    into = from;
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto found = into.find(it.key());
    // Only object pairs recurse; arrays, scalars and nulls are replaced whole.
    // {"a":{"x":1},"b":[1]} merged with {"a":{"y":2},"b":[2]} gives {"a":{"x":1,"y":2},"b":[2]}.
    if (found != into.end() && found->is_object() && it->is_object()) {
      DeepMerge(*found, *it);
    } else {
      into[it.key()] = *it;
    }
  }
}

// Does not compare the text's "type" with T, so the caller must already know which variant to ask
// for.
template <typename T>
base::Result<T> DecodeVariant(const std::string& raw) {
  T v;
  if (base::Error err = base::json::Unmarshal(raw, v)) return err;
  return v;
}

template <typename T>
base::Error FromVariant(std::string& held, const T& v) {
  base::Result<std::string> text = base::json::Marshal(v);
  if (!text.ok()) {
    // Drops the earlier variant too, so a failed replacement cannot be mistaken for the old value.
    held.clear();
    return text.error();
  }
  held = std::move(*text);
  return {};
}

template <typename T>
base::Error MergeVariant(std::string& held, const T& v) {
  base::Result<std::string> text = base::json::Marshal(v);
  // Nothing has been touched yet, so the held text survives this failure, unlike the later ones.
  if (!text.ok()) return text.error();
  Any base = Any::object();
  Any patch;
  // Empty text is not valid JSON, so it is skipped and the merge starts from an empty object.
  if (!held.empty()) {
    if (base::Error err = base::json::Unmarshal(held, base)) {
      held.clear();
      return err;
    }
  }
  if (base.is_null()) base = Any::object();
  if (base::Error err = base::json::Unmarshal(*text, patch)) {
    held.clear();
    return err;
  }
  DeepMerge(base, patch);
  return FromVariant(held, base);
}

}  // namespace

base::Error validateUsername(size_t index, const std::string& name) {
  // Length goes first to give a precise message; the pattern then catches wrong characters, such
  // as the capital in "Abcd".
  if (name.size() < kMinUsername) {
    return base::Errorf("username %d (%s) should be at least %d characters long", index, name, kMinUsername);
  }
  if (name.size() > kMaxUsername) {
    return base::Errorf("username %d (%s) should be at most %d characters long", index, name, kMaxUsername);
  }
  if (!UsernamePattern().MatchString(name)) return base::Errorf("username %d (%s) is not valid", index, name);
  return {};
}

base::Error CreatePackageRequest::Validate() {
  NORVAK_RETURN_IF_ERROR(ValidateName(Name));
  NORVAK_RETURN_IF_ERROR(ValidateDescription(Description));
  // Tests whether the list is set, not whether it has entries: an empty list with Default true is
  // refused too.
  if (Default.value_or(false) && Users) {
    return base::Error::New("cannot assign users to the default package, keep the Users slice nil");
  }
  return ValidateUsers(Users);
}

base::Error UpdatePackageRequest::Validate() {
  // An unset name is left alone, but one set to empty text fails the minimum length.
  if (Name) NORVAK_RETURN_IF_ERROR(ValidateName(*Name));
  if (Description) NORVAK_RETURN_IF_ERROR(ValidateDescription(*Description));
  if (Default.value_or(false) && Users) {
    return base::Error::New("cannot assign users and convert to a default package, keep the one or the other null");
  }
  return ValidateUsers(Users);
}

base::Error GetUsersInfoRequest::Validate() const {
  if (!Users || Users->empty()) {
    return base::Error::New("received no usernames, we expect at least one username to make the request");
  }
  // Exactly 100 names pass and 101 fail. The names themselves are not checked here.
  if (Users->size() > kMaxUsers) return base::Errorf("received %d usernames, maximum was %d", Users->size(), kMaxUsers);
  return {};
}

base::Result<AssignedSettingsConflict> PackageConflictError::AsAssignedSettingsConflict() const {
  return DecodeVariant<AssignedSettingsConflict>(union_);
}
base::Result<DefaultSettingsConflict> PackageConflictError::AsDefaultSettingsConflict() const {
  return DecodeVariant<DefaultSettingsConflict>(union_);
}
base::Error PackageConflictError::FromAssignedSettingsConflict(const AssignedSettingsConflict& v) {
  return FromVariant(union_, v);
}
base::Error PackageConflictError::FromDefaultSettingsConflict(const DefaultSettingsConflict& v) {
  return FromVariant(union_, v);
}
// Members written by v win and the rest stay: merging this variant into a held default-settings
// conflict replaces "type", adds "users" and keeps "package".
base::Error PackageConflictError::MergeAssignedSettingsConflict(const AssignedSettingsConflict& v) {
  return MergeVariant(union_, v);
}
base::Error PackageConflictError::MergeDefaultSettingsConflict(const DefaultSettingsConflict& v) {
  return MergeVariant(union_, v);
}

}  // namespace norvak::orgsettings::orgsettingsapi
