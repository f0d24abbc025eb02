// Sign-in to the hub service.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::registry {

using MessageType = std::string;

// A sign-in URL (not an IPC request session).
struct Session {
  std::string Url{};
  // The comparison is exact text equality, so two URLs that differ in letter case or a trailing
  // slash are different sessions.
  bool operator==(const registry::Session&) const = default;
};
BOOST_DESCRIBE_STRUCT(Session, (), (Url))
NORVAK_TAGS(Session, {"Url", R"(json:"url")"})

struct Auth0Info {
  // Both fields drop their keys when empty, so a default record encodes as {}.
  std::string Connection{};
  std::string LoginHint{};
  bool operator==(const registry::Auth0Info&) const = default;
};
BOOST_DESCRIBE_STRUCT(Auth0Info, (), (Connection, LoginHint))
NORVAK_TAGS(Auth0Info, {"Connection", R"(json:"connection,omitempty")"}, {"LoginHint", R"(json:"loginHint,omitempty")"})

struct Message {
  // This member has the name of its own struct, which C++ allows just while the struct declares no
  // constructor. It also hides the type name inside the struct, so operator== has to write
  // registry::Message.
  std::string Message{};
  MessageType Type{};
  bool operator==(const registry::Message&) const = default;
};
BOOST_DESCRIBE_STRUCT(Message, (), (Message, Type))
NORVAK_TAGS(Message, {"Message", R"(json:"message")"}, {"Type", R"(json:"type")"})

// `Id` is the user name, `Uuid` the hub id; `Token` is the access token.
struct NorvakHubInfo {
  std::string BaseURL{};
  std::string Email{};
  std::string Id{};
  // False drops the key, so a reader can't tell false from a missing value.
  bool MustLogIn{};
  std::vector<std::string> Organizations{};
  // The key has no omitempty, so a signed-out record still writes "token":"", and an encoded
  // record carries the token in clear text.
  std::string Token{};
  std::string Uuid{};
  bool operator==(const registry::NorvakHubInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(NorvakHubInfo, (), (BaseURL, Email, Id, MustLogIn, Organizations, Token, Uuid))
NORVAK_TAGS(NorvakHubInfo, {"BaseURL", R"(json:"baseURL")"}, {"Email", R"(json:"email")"}, {"Id", R"(json:"id")"}, {"MustLogIn", R"(json:"mustLogIn,omitempty")"}, {"Organizations", R"(json:"organizations,omitempty")"}, {"Token", R"(json:"token")"}, {"Uuid", R"(json:"uuid")"})

}  // namespace norvak::backend::registry

// Each record here is paired with an instantiation in codecs.cpp; a new record needs a line in
// both places.
NORVAK_JSON_EXTERN(norvak::backend::registry::Session);
NORVAK_JSON_EXTERN(norvak::backend::registry::Auth0Info);
NORVAK_JSON_EXTERN(norvak::backend::registry::Message);
NORVAK_JSON_EXTERN(norvak::backend::registry::NorvakHubInfo);
