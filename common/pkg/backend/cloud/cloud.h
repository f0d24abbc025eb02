// The cloud engine client's state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::cloud {

// The one member is tagged omitempty, so a default-made record is written as an empty object, and
// a reader cannot tell an empty account name from a missing one.
struct CloudConnectRequest {
  std::string AccountName{};
  bool operator==(const cloud::CloudConnectRequest&) const = default;
};
// Boost.Describe reflects just the members named in this list, and the tags below refer to them by
// name as text. A new or renamed member has to be changed in the struct, here and in the tags
// together.
BOOST_DESCRIBE_STRUCT(CloudConnectRequest, (), (AccountName))
NORVAK_TAGS(CloudConnectRequest, {"AccountName", R"(json:"accountName,omitempty")"})

struct CloudOrg {
  std::string FullName{};
  std::string GravatarUrl{};
  std::string Id{};
  // Besides this member the record matches CloudUser, which has Username in its place; the two
  // stay separate types with different JSON keys.
  std::string Orgname{};
  bool operator==(const cloud::CloudOrg&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudOrg, (), (FullName, GravatarUrl, Id, Orgname))
NORVAK_TAGS(CloudOrg, {"FullName", R"(json:"fullName,omitempty")"}, {"GravatarUrl", R"(json:"gravatarUrl,omitempty")"}, {"Id", R"(json:"id,omitempty")"}, {"Orgname", R"(json:"orgname,omitempty")"})

struct CloudUser {
  std::string FullName{};
  std::string GravatarUrl{};
  std::string Id{};
  std::string Username{};
  bool operator==(const cloud::CloudUser&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudUser, (), (FullName, GravatarUrl, Id, Username))
NORVAK_TAGS(CloudUser, {"FullName", R"(json:"fullName,omitempty")"}, {"GravatarUrl", R"(json:"gravatarUrl,omitempty")"}, {"Id", R"(json:"id,omitempty")"}, {"Username", R"(json:"username,omitempty")"})

// `User` is always written.
struct CloudAccounts {
  // An empty list drops the key, so no organisations and a missing "orgs" read the same. Equality
  // compares the elements in order.
  std::vector<CloudOrg> Orgs{};
  // The members of the user are themselves omitempty, so a default-made record becomes
  // {"user":{}}: the key stays while its content is empty.
  CloudUser User{};
  bool operator==(const cloud::CloudAccounts&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudAccounts, (), (Orgs, User))
NORVAK_TAGS(CloudAccounts, {"Orgs", R"(json:"orgs,omitempty")"}, {"User", R"(json:"user")"})

struct CloudDaemonInfo {
  int64_t ApiVersion{};
  std::string BuildDate{};
  std::string LogFilePath{};
  // Zero is dropped when written, so a reader that finds 0 cannot tell it from a process id that
  // was not sent.
  int64_t Pid{};
  std::string Version{};
  bool operator==(const cloud::CloudDaemonInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudDaemonInfo, (), (ApiVersion, BuildDate, LogFilePath, Pid, Version))
NORVAK_TAGS(CloudDaemonInfo, {"ApiVersion", R"(json:"apiVersion,omitempty")"}, {"BuildDate", R"(json:"buildDate,omitempty")"}, {"LogFilePath", R"(json:"logFilePath,omitempty")"}, {"Pid", R"(json:"pid,omitempty")"}, {"Version", R"(json:"version,omitempty")"})

struct CloudStatusResponse {
  std::string AccountName{};
  std::string BuilderStatus{};
  std::string EngineStatus{};
  std::string SessionId{};
  std::string Status{};
  bool operator==(const cloud::CloudStatusResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudStatusResponse, (), (AccountName, BuilderStatus, EngineStatus, SessionId, Status))
NORVAK_TAGS(CloudStatusResponse, {"AccountName", R"(json:"accountName,omitempty")"}, {"BuilderStatus", R"(json:"builderStatus,omitempty")"}, {"EngineStatus", R"(json:"engineStatus,omitempty")"}, {"SessionId", R"(json:"sessionId,omitempty")"}, {"Status", R"(json:"status,omitempty")"})

}  // namespace norvak::backend::cloud

// These lines stand outside the namespace and take full names. Each pairs with a
// NORVAK_JSON_INSTANTIATE line in codecs.cpp, so a new record with a codec needs both.
NORVAK_JSON_EXTERN(norvak::backend::cloud::CloudConnectRequest);
NORVAK_JSON_EXTERN(norvak::backend::cloud::CloudOrg);
NORVAK_JSON_EXTERN(norvak::backend::cloud::CloudUser);
NORVAK_JSON_EXTERN(norvak::backend::cloud::CloudAccounts);
NORVAK_JSON_EXTERN(norvak::backend::cloud::CloudDaemonInfo);
NORVAK_JSON_EXTERN(norvak::backend::cloud::CloudStatusResponse);
