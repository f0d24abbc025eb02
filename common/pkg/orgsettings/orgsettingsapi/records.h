// The account-settings service's records as they travel, and the checks a caller runs on a
// request before sending it. Required members are always written (an absent list or object as
// null), optional ones only when set, nullable ones as null when unset.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_any.h"

namespace norvak::orgsettings::orgsettingsapi {

using Any = base::json::Any;

// Text kinds whose values the service chooses; passed on unchecked.
using ComplianceInfoAdminActions = std::string;
using ComplianceInfoStatus = std::string;
using DomainStatusStatus = std::string;
using UserAssignationInfoControlledStatus = std::string;
using UserAssignationInfoPackageType = std::string;
using AssignedSettingsConflictType = std::string;
using DefaultSettingsConflictType = std::string;
using PackageType = std::string;

// Data is kept as free-form JSON, so settings of any shape pass through without a record of their
// own.
struct SettingsResponse {
  Any Data;
  std::string VersionTag;
};
// Boost.Describe cannot discover members by itself: one missing from this list is invisible to
// code that walks the description. The tags below it give each member its JSON key, so a new
// member has to be added in both places, here and in the records that follow.
BOOST_DESCRIBE_STRUCT(SettingsResponse, (), (Data, VersionTag))
NORVAK_TAGS(SettingsResponse, {"Data", R"(json:"data")"}, {"VersionTag", R"(json:"version_tag")"})

struct TamperingSettingsResponse {
  Any Data;
  // Carried as plain text; nothing in this record compares it with Data.
  std::string Digest;
  std::string ReportingUrl;
  std::string VersionTag;
};
BOOST_DESCRIBE_STRUCT(TamperingSettingsResponse, (), (Data, Digest, ReportingUrl, VersionTag))
NORVAK_TAGS(TamperingSettingsResponse, {"Data", R"(json:"data")"}, {"Digest", R"(json:"digest")"},
            {"ReportingUrl", R"(json:"reporting_url")"}, {"VersionTag", R"(json:"version_tag")"})

struct PutSettingsRequest {
  // Callers fill this record by position, as in {"c", payload, "p", "v"}. Three of the four
  // members are strings, so swapping two of those would still compile and silently send values
  // under the wrong keys.
  std::string Category;
  Any Payload;
  std::string Product;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(PutSettingsRequest, (), (Category, Payload, Product, Version))
NORVAK_TAGS(PutSettingsRequest, {"Category", R"(json:"category")"}, {"Payload", R"(json:"payload")"},
            {"Product", R"(json:"product")"}, {"Version", R"(json:"version")"})
using PutSelfAssignedSettingsJSONRequestBody = PutSettingsRequest;
using ReportUserComplianceJSONRequestBody = Any;

// The package alone, without payload or users; DefaultSettingsConflict carries one of these.
struct SettingsPackage {
  std::string Category;
  // Given a value here because a plain bool would otherwise be indeterminate in a default-built
  // record.
  bool Default = false;
  std::string Description;
  std::string Id;
  std::string Name;
  std::string Product;
  // Stays as the text received; no date is parsed, so a malformed one is not noticed at this
  // level.
  std::string UpdatedAt;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(SettingsPackage, (), (Category, Default, Description, Id, Name, Product, UpdatedAt, Version))
NORVAK_TAGS(SettingsPackage, {"Category", R"(json:"category")"}, {"Default", R"(json:"default")"},
            {"Description", R"(json:"description")"}, {"Id", R"(json:"id")"}, {"Name", R"(json:"name")"},
            {"Product", R"(json:"product")"}, {"UpdatedAt", R"(json:"updated_at")"}, {"Version", R"(json:"version")"})

struct UserInfo {
  std::string Email;
  std::string Username;
  std::string Uuid;
};
BOOST_DESCRIBE_STRUCT(UserInfo, (), (Email, Username, Uuid))
NORVAK_TAGS(UserInfo, {"Email", R"(json:"email")"}, {"Username", R"(json:"username")"}, {"Uuid", R"(json:"uuid")"})

struct UserConflictInfo {
  // Links one user to one package. The same record serves as the entry of GetAssignedUsersResponse
  // and of AssignedSettingsConflict::Users.
  std::string Email;
  std::string PackageId;
  std::string PackageName;
  std::string UserId;
  std::string Username;
};
BOOST_DESCRIBE_STRUCT(UserConflictInfo, (), (Email, PackageId, PackageName, UserId, Username))
NORVAK_TAGS(UserConflictInfo, {"Email", R"(json:"email")"}, {"PackageId", R"(json:"package_id")"},
            {"PackageName", R"(json:"package_name")"}, {"UserId", R"(json:"user_id")"},
            {"Username", R"(json:"username")"})

// One page of a listing.
template <typename Item>
struct Page {
  // A float represents every whole number exactly up to 16,777,216; above that, neighbouring
  // counts can round to the same value.
  float Count = 0;
  // Next and Previous have no omitempty, so an unset one is written as null instead of being left
  // out.
  std::optional<std::string> Next;
  std::optional<std::string> Previous;
  // Unset and empty differ: the first is written as null, the second as an empty array. Check that
  // it is set before looping over it.
  std::optional<std::vector<Item>> Results;
  // Described inside the class because the outside form names one concrete type, while this must
  // work for every Item. The two empty lists at the end are the protected and private members, of
  // which there are none.
  BOOST_DESCRIBE_CLASS(Page, (), (Count, Next, Previous, Results), (), ())
  NORVAK_NESTED_TAGS(Page, {"Count", R"(json:"count")"}, {"Next", R"(json:"next")"},
                     {"Previous", R"(json:"previous")"}, {"Results", R"(json:"results")"})
};
using PaginatedUserInfos = Page<UserInfo>;

// The entry type of ListPackageResponse. It has no payload member, unlike
// SettingsPackageWithPaginatedUsers.
struct SettingsPackageWithLimitedUsers {
  std::string Category;
  bool Default = false;
  std::string Description;
  std::string Id;
  std::string Name;
  std::string Product;
  std::string UpdatedAt;
  std::optional<std::vector<UserInfo>> Users;
  // Optional so that a count of 0 can be told from no count at all. Nothing here ties it to the
  // size of Users.
  std::optional<int64_t> UsersCount;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(SettingsPackageWithLimitedUsers, (),
                      (Category, Default, Description, Id, Name, Product, UpdatedAt, Users, UsersCount, Version))
NORVAK_TAGS(SettingsPackageWithLimitedUsers, {"Category", R"(json:"category")"}, {"Default", R"(json:"default")"},
            {"Description", R"(json:"description")"}, {"Id", R"(json:"id")"}, {"Name", R"(json:"name")"},
            {"Product", R"(json:"product")"}, {"UpdatedAt", R"(json:"updated_at")"},
            {"Users", R"(json:"users,omitempty")"}, {"UsersCount", R"(json:"users_count,omitempty")"},
            {"Version", R"(json:"version")"})

struct SettingsPackageWithPaginatedUsers {
  std::string Category;
  bool Default = false;
  std::string Description;
  std::string Id;
  std::string Name;
  // Free-form JSON held directly, not in an optional; leaving it out of the output rests on the
  // omitempty in its tag.
  Any Payload;
  std::string Product;
  std::string UpdatedAt;
  // A nested page, not a plain list: the entries are in Users->Results, which may be unset even
  // when Users is set, so both need checking.
  std::optional<PaginatedUserInfos> Users;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(SettingsPackageWithPaginatedUsers, (),
                      (Category, Default, Description, Id, Name, Payload, Product, UpdatedAt, Users, Version))
NORVAK_TAGS(SettingsPackageWithPaginatedUsers, {"Category", R"(json:"category")"},
            {"Default", R"(json:"default")"}, {"Description", R"(json:"description")"}, {"Id", R"(json:"id")"},
            {"Name", R"(json:"name")"}, {"Payload", R"(json:"payload,omitempty")"}, {"Product", R"(json:"product")"},
            {"UpdatedAt", R"(json:"updated_at")"}, {"Users", R"(json:"users,omitempty")"},
            {"Version", R"(json:"version")"})

struct ComplianceInfo {
  // The one optional member here without omitempty: unset, it is written as null, while the other
  // optional ones disappear from the output.
  std::optional<std::vector<ComplianceInfoAdminActions>> AdminActions;
  std::optional<std::string> AppliedAt;
  std::optional<std::string> AppliedVersion;
  std::optional<std::string> FetchedAt;
  std::optional<std::string> FetchedVersion;
  // Has three states; unset means nothing was reported and must not be read as false.
  std::optional<bool> IsTampered;
  // Plain text and not an enum, so a status unknown to this client still decodes. Code that
  // compares it needs a branch for other values.
  ComplianceInfoStatus Status;
  std::optional<std::string> TamperedAt;
};
BOOST_DESCRIBE_STRUCT(ComplianceInfo, (),
                      (AdminActions, AppliedAt, AppliedVersion, FetchedAt, FetchedVersion, IsTampered, Status,
                       TamperedAt))
NORVAK_TAGS(ComplianceInfo, {"AdminActions", R"(json:"admin_actions")"},
            {"AppliedAt", R"(json:"applied_at,omitempty")"}, {"AppliedVersion", R"(json:"applied_version,omitempty")"},
            {"FetchedAt", R"(json:"fetched_at,omitempty")"}, {"FetchedVersion", R"(json:"fetched_version,omitempty")"},
            {"IsTampered", R"(json:"is_tampered,omitempty")"}, {"Status", R"(json:"status")"},
            {"TamperedAt", R"(json:"tampered_at,omitempty")"})

struct DomainStatus {
  // Both this and IsVerified can be missing while Status is present, so neither may be
  // dereferenced on the strength of Status alone.
  std::optional<std::string> DomainName;
  std::optional<bool> IsVerified;
  DomainStatusStatus Status;
};
BOOST_DESCRIBE_STRUCT(DomainStatus, (), (DomainName, IsVerified, Status))
NORVAK_TAGS(DomainStatus, {"DomainName", R"(json:"domain_name,omitempty")"},
            {"IsVerified", R"(json:"is_verified,omitempty")"}, {"Status", R"(json:"status")"})

struct UserAssignationInfo {
  std::optional<std::string> Category;
  ComplianceInfo Compliance;
  UserAssignationInfoControlledStatus ControlledStatus;
  // The type is written with its namespace because the member has the same name; inside the struct
  // the bare name would refer to both the type and the member, which C++ does not allow.
  orgsettingsapi::DomainStatus DomainStatus;
  std::string Email;
  // The package members are optional one by one. One being set does not prove that the others are,
  // so test each before use.
  std::optional<std::string> PackageId;
  std::optional<std::string> PackageName;
  std::optional<UserAssignationInfoPackageType> PackageType;
  std::optional<std::string> Product;
  std::string UserId;
  std::string Username;
  std::optional<std::string> Version;
};
BOOST_DESCRIBE_STRUCT(UserAssignationInfo, (),
                      (Category, Compliance, ControlledStatus, DomainStatus, Email, PackageId, PackageName,
                       PackageType, Product, UserId, Username, Version))
NORVAK_TAGS(UserAssignationInfo, {"Category", R"(json:"category,omitempty")"},
            {"Compliance", R"(json:"compliance")"}, {"ControlledStatus", R"(json:"controlled_status")"},
            {"DomainStatus", R"(json:"domain_status")"}, {"Email", R"(json:"email")"},
            {"PackageId", R"(json:"package_id,omitempty")"}, {"PackageName", R"(json:"package_name,omitempty")"},
            {"PackageType", R"(json:"package_type,omitempty")"}, {"Product", R"(json:"product,omitempty")"},
            {"UserId", R"(json:"user_id")"}, {"Username", R"(json:"username")"},
            {"Version", R"(json:"version,omitempty")"})

using ListPackageResponse = Page<SettingsPackageWithLimitedUsers>;
using ListUsersResponse = Page<UserAssignationInfo>;
using GetAssignedUsersResponse = Page<UserConflictInfo>;

struct PackageResponse {
  // Without omitempty an unset list is written as null. Test for a value before iterating, since
  // unset is not the same as an empty list.
  std::optional<std::vector<std::string>> IgnoredUsers;
  std::string PackageId;
};
BOOST_DESCRIBE_STRUCT(PackageResponse, (), (IgnoredUsers, PackageId))
NORVAK_TAGS(PackageResponse, {"IgnoredUsers", R"(json:"ignored_users")"}, {"PackageId", R"(json:"package_id")"})

struct CreatePackageRequest {
  std::string Category;
  // Unset counts as false in Validate. When true, Users has to stay unset.
  std::optional<bool> Default;
  std::string Description;
  std::optional<bool> DryRun;
  // Must be 4 to 36 bytes long after trimming; Validate stores the trimmed text back here.
  std::string Name;
  Any Payload;
  std::string Product;
  // Leave it unset, not empty, for a default package: Validate refuses any list that is set
  // together with Default true.
  std::optional<std::vector<std::string>> Users;
  std::string Version;
  // Trims the name and the description in place; the first fault found.
  base::Error Validate();
};
BOOST_DESCRIBE_STRUCT(CreatePackageRequest, (),
                      (Category, Default, Description, DryRun, Name, Payload, Product, Users, Version))
NORVAK_TAGS(CreatePackageRequest, {"Category", R"(json:"category")"}, {"Default", R"(json:"default,omitempty")"},
            {"Description", R"(json:"description")"}, {"DryRun", R"(json:"dry_run,omitempty")"},
            {"Name", R"(json:"name")"}, {"Payload", R"(json:"payload")"}, {"Product", R"(json:"product")"},
            {"Users", R"(json:"users,omitempty")"}, {"Version", R"(json:"version")"})
using CreateEnterprisePackageJSONRequestBody = CreatePackageRequest;

// A change to an existing package. Optional members that are unset are left out of the body, so an
// unset member and one set to empty text are different requests.
struct UpdatePackageRequest {
  std::optional<std::string> Category;
  std::optional<bool> Default;
  std::optional<std::string> Description;
  std::optional<bool> DryRun;
  std::optional<std::string> Name;
  // Unlike its neighbours it is not an optional, so there is no has_value() to ask; omitempty
  // decides whether it is written.
  Any Payload;
  std::optional<std::string> Product;
  std::optional<std::vector<std::string>> Users;
  std::optional<std::string> Version;
  // Checks just the members that are set, trims Name and Description in place and returns the
  // first fault. It has to run before the record is encoded, or the untrimmed text goes out.
  base::Error Validate();
};
BOOST_DESCRIBE_STRUCT(UpdatePackageRequest, (),
                      (Category, Default, Description, DryRun, Name, Payload, Product, Users, Version))
NORVAK_TAGS(UpdatePackageRequest, {"Category", R"(json:"category,omitempty")"},
            {"Default", R"(json:"default,omitempty")"}, {"Description", R"(json:"description,omitempty")"},
            {"DryRun", R"(json:"dry_run,omitempty")"}, {"Name", R"(json:"name,omitempty")"},
            {"Payload", R"(json:"payload,omitempty")"}, {"Product", R"(json:"product,omitempty")"},
            {"Users", R"(json:"users,omitempty")"}, {"Version", R"(json:"version,omitempty")"})
using UpdateEnterprisePackageByIDJSONRequestBody = UpdatePackageRequest;

// Has the same three members as GetUsersInfoRequest but no Validate, so neither the number nor the
// form of the names is checked here.
struct GetAssignedUsersRequest {
  std::string Category;
  std::string Product;
  // No omitempty, so an unset list is sent as null.
  std::optional<std::vector<std::string>> Users;
};
BOOST_DESCRIBE_STRUCT(GetAssignedUsersRequest, (), (Category, Product, Users))
NORVAK_TAGS(GetAssignedUsersRequest, {"Category", R"(json:"category")"}, {"Product", R"(json:"product")"},
            {"Users", R"(json:"users")"})
using GetEnterpriseAssignedUsersJSONRequestBody = GetAssignedUsersRequest;

struct GetUsersInfoRequest {
  std::string Category;
  std::string Product;
  std::optional<std::vector<std::string>> Users;
  // Can be const because nothing is trimmed: it only requires between 1 and 100 names and does not
  // look at their form.
  base::Error Validate() const;
};
BOOST_DESCRIBE_STRUCT(GetUsersInfoRequest, (), (Category, Product, Users))
NORVAK_TAGS(GetUsersInfoRequest, {"Category", R"(json:"category")"}, {"Product", R"(json:"product")"},
            {"Users", R"(json:"users")"})
using GetEnterpriseUserPackageInfoJSONRequestBody = GetUsersInfoRequest;

// Accepts 4 to 30 lower-case ASCII letters or digits: "bob" is too short, "bob1" passes and "Bob1"
// fails the pattern. The index is used only in the message, to point at the entry in the caller's
// list, counted from 0.
base::Error validateUsername(size_t index, const std::string& name);

// "errinfo" of a conflict, kept as the text it arrived in: which variant it is, the reader knows.
struct AssignedSettingsConflict {
  // Both variants carry "type" under the same key; what sets them apart is "users" here and
  // "package" in the other.
  AssignedSettingsConflictType Type;
  std::optional<std::vector<UserConflictInfo>> Users;
};
BOOST_DESCRIBE_STRUCT(AssignedSettingsConflict, (), (Type, Users))
NORVAK_TAGS(AssignedSettingsConflict, {"Type", R"(json:"type")"}, {"Users", R"(json:"users")"})

struct DefaultSettingsConflict {
  // A single package held by value, so a default-built conflict already has an empty one and there
  // is no unset state to test.
  SettingsPackage Package;
  DefaultSettingsConflictType Type;
};
BOOST_DESCRIBE_STRUCT(DefaultSettingsConflict, (), (Package, Type))
NORVAK_TAGS(DefaultSettingsConflict, {"Package", R"(json:"package")"}, {"Type", R"(json:"type")"})

class PackageConflictError {
 public:
  // Each As call parses the held text anew and leaves it unchanged, so both may be tried on the
  // same value. Neither compares "type" with the variant asked for.
  base::Result<AssignedSettingsConflict> AsAssignedSettingsConflict() const;
  base::Result<DefaultSettingsConflict> AsDefaultSettingsConflict() const;
  // Replaces whatever was held. If v cannot be encoded, the held text is cleared and the error
  // returned.
  base::Error FromAssignedSettingsConflict(const AssignedSettingsConflict& v);
  base::Error FromDefaultSettingsConflict(const DefaultSettingsConflict& v);
  // Lays v over the held object, keeping members that v does not write. Unlike From, the result
  // can therefore contain members of both variants.
  base::Error MergeAssignedSettingsConflict(const AssignedSettingsConflict& v);
  base::Error MergeDefaultSettingsConflict(const DefaultSettingsConflict& v);
  // Empty text would make the surrounding object invalid JSON, so an empty holder is written as
  // null.
  base::Result<std::string> MarshalJSON() const { return union_.empty() ? std::string("null") : union_; }
  // Copies the bytes, because the view may point into a buffer that does not outlive the call.
  // Nothing is parsed here; text that does not fit a variant first shows as an error from an As or
  // Merge call.
  base::Error UnmarshalJSON(std::string_view data) {
    union_.assign(data);
    return {};
  }
  // The reference follows later changes: a From, Merge or UnmarshalJSON call alters the text it
  // refers to, so copy it to keep the original.
  const std::string& raw() const { return union_; }

 private:
  // JSON text of whichever variant was stored last, or empty when none is held. No separate tag
  // records which variant it is.
  std::string union_;
};

// The body of a 409 reply to a package update. It shares the keys "errinfo" and "message" with
// Error, but its errinfo can be read as one of two typed variants.
struct PackageConflict {
  PackageConflictError Errinfo;
  std::string Message;
};
BOOST_DESCRIBE_STRUCT(PackageConflict, (), (Errinfo, Message))
NORVAK_TAGS(PackageConflict, {"Errinfo", R"(json:"errinfo")"}, {"Message", R"(json:"message")"})

struct Error {
  // Left out of the output when unset, whereas the other two members are always written.
  std::optional<std::string> Detail;
  // Free-form JSON with no typed reading, unlike PackageConflict::Errinfo.
  Any Errinfo;
  std::string Message;
};
BOOST_DESCRIBE_STRUCT(Error, (), (Detail, Errinfo, Message))
NORVAK_TAGS(Error, {"Detail", R"(json:"detail,omitempty")"}, {"Errinfo", R"(json:"errinfo")"},
            {"Message", R"(json:"message")"})

}  // namespace norvak::orgsettings::orgsettingsapi
