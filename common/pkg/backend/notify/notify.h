// Questions to the user: message boxes and proxy sign-in prompts.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::notify {

using MessageBoxKind = std::string;

struct MessageBoxButton {
  std::string Label{};
  // Left out of the JSON when empty, whereas the label is written even then.
  std::string Url{};
  bool operator==(const notify::MessageBoxButton&) const = default;
};
// A new field must be listed here to be seen by reflection, and in the tags below to get its
// lower-case key.
BOOST_DESCRIBE_STRUCT(MessageBoxButton, (), (Label, Url))
NORVAK_TAGS(MessageBoxButton, {"Label", R"(json:"label")"}, {"Url", R"(json:"url,omitempty")"})

// `Kind` is "question", "error", ...
struct MessageBox {
  std::vector<MessageBoxButton> Buttons{};
  std::string Description{};
  MessageBoxKind Kind{};
  // When empty, the key is not written; the other fields of the box appear even when empty.
  std::string OptoutID{};
  std::string Title{};
  // Buttons are compared in order, so the same buttons arranged differently make unequal boxes.
  bool operator==(const notify::MessageBox&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageBox, (), (Buttons, Description, Kind, OptoutID, Title))
NORVAK_TAGS(MessageBox, {"Buttons", R"(json:"buttons")"}, {"Description", R"(json:"description")"}, {"Kind", R"(json:"kind")"}, {"OptoutID", R"(json:"optoutID,omitempty")"}, {"Title", R"(json:"title")"})

struct MessageBoxRequest {
  std::string Id{};
  // The member shares its type's name, so the type is qualified to keep the plain name from
  // changing its meaning inside the struct.
  notify::MessageBox MessageBox{};
  bool operator==(const notify::MessageBoxRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageBoxRequest, (), (Id, MessageBox))
NORVAK_TAGS(MessageBoxRequest, {"Id", R"(json:"id")"}, {"MessageBox", R"(json:"messageBox")"})

struct MessageBoxResponse {
  std::string ButtonClicked{};
  std::string Id{};
  // False is not written, so a reader must take a missing key as false. The other two fields are
  // dropped when empty, which makes a default response "{}".
  bool Optout{};
  bool operator==(const notify::MessageBoxResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageBoxResponse, (), (ButtonClicked, Id, Optout))
NORVAK_TAGS(MessageBoxResponse, {"ButtonClicked", R"(json:"buttonClicked,omitempty")"}, {"Id", R"(json:"id,omitempty")"}, {"Optout", R"(json:"optout,omitempty")"})

struct PasswordPrompt {
  std::string Id{};
  bool operator==(const notify::PasswordPrompt&) const = default;
};
BOOST_DESCRIBE_STRUCT(PasswordPrompt, (), (Id))
NORVAK_TAGS(PasswordPrompt, {"Id", R"(json:"id")"})

// The answer to a proxy sign-in prompt.
struct Credentials {
  // Written only when true. The other three keys appear even when empty, so a cancelled answer
  // still carries them.
  bool Cancelled{};
  std::string Id{};
  std::string Password{};
  std::string Username{};
  bool operator==(const notify::Credentials&) const = default;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (Cancelled, Id, Password, Username))
NORVAK_TAGS(Credentials, {"Cancelled", R"(json:"cancelled,omitempty")"}, {"Id", R"(json:"id")"}, {"Password", R"(json:"password")"}, {"Username", R"(json:"username")"})

}  // namespace norvak::backend::notify

// Each of these lines pairs with an instantiation in codecs.cpp, so a new record needs both.
NORVAK_JSON_EXTERN(norvak::backend::notify::MessageBoxButton);
NORVAK_JSON_EXTERN(norvak::backend::notify::MessageBox);
NORVAK_JSON_EXTERN(norvak::backend::notify::MessageBoxRequest);
NORVAK_JSON_EXTERN(norvak::backend::notify::MessageBoxResponse);
NORVAK_JSON_EXTERN(norvak::backend::notify::PasswordPrompt);
NORVAK_JSON_EXTERN(norvak::backend::notify::Credentials);
