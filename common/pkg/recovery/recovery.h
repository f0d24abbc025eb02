// What the user is offered when an error reaches them: a title, a message, actions to
// choose from, and metadata that fills "%{key}" placeholders in those texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/describe.h"
#include "base/result.h"

namespace norvak::recovery {

// The label of an action as shown; may hold placeholders.
using Action = std::string;

// The values of the placeholders "%{<json key>}"; an empty field counts as absent.
struct Metadata {
  std::string DistroName;
  std::string MissingSharedFolders;
  std::string TaskName;
  std::string NetworkType;
  std::string Hypervisor;
  std::string ComponentName;
};
BOOST_DESCRIBE_STRUCT(Metadata, (),
                      (DistroName, MissingSharedFolders, TaskName, NetworkType, Hypervisor, ComponentName))
NORVAK_TAGS(Metadata, {"DistroName", R"(json:"distroName,omitempty")"},
            {"MissingSharedFolders", R"(json:"missingSharedFolders,omitempty")"},
            {"TaskName", R"(json:"taskName,omitempty")"}, {"NetworkType", R"(json:"networkType,omitempty")"},
            {"Hypervisor", R"(json:"hypervisor,omitempty")"}, {"ComponentName", R"(json:"componentName,omitempty")"})

// Handed around as std::shared_ptr<const Recovery>: catalogue entries are shared values
// that nothing changes.
class Recovery {
 public:
  Recovery() = default;
  Recovery(std::string id, std::string title, std::string message, std::vector<Action> actions = {},
           std::shared_ptr<recovery::Metadata> metadata = nullptr)
      : Title(std::move(title)),
        Message(std::move(message)),
        Actions(std::move(actions)),
        Metadata(std::move(metadata)),
        id_(std::move(id)) {}

  // The actions in order, placeholders filled in.
  std::vector<Action> ActionLabels() const;
  // The stored action whose text, as stored or filled in, equals the label the user chose;
  // "Unknown" when none does.
  Action GetActionForLabel(std::string_view label) const;
  // The actions as stored, placeholders not filled in.
  const std::vector<Action>& GetActions() const { return Actions; }
  // The identifier names the recovery in reports; it is not part of the JSON form.
  const std::string& GetId() const { return id_; }
  // The title and the message with placeholders filled in.
  std::pair<std::string, std::string> UserMessage() const;
  // The compact JSON form: "title", "message", "actions", "metadata", each omitted when empty.
  base::Result<std::string> Marshal() const;
  // A copy holding its own copy of metadata; the receiver (often a catalogue entry) stays as it is.
  std::shared_ptr<const Recovery> WithMetadata(const recovery::Metadata& metadata) const;

  std::string Title;
  std::string Message;
  std::vector<Action> Actions;
  std::shared_ptr<recovery::Metadata> Metadata;

 private:
  std::string id_;
};
BOOST_DESCRIBE_STRUCT(Recovery, (), (Title, Message, Actions, Metadata))
NORVAK_TAGS(Recovery, {"Title", R"(json:"title,omitempty")"}, {"Message", R"(json:"message,omitempty")"},
            {"Actions", R"(json:"actions,omitempty")"}, {"Metadata", R"(json:"metadata,omitempty")"})

// What GetActionForLabel gives for a label that no action offers.
inline const Action kUnknownAction = "Unknown";

// Replaces every "%{key}" of a non-empty metadata field in text; other placeholders stay.
std::string FillPlaceholders(std::string text, const Metadata* metadata);

}  // namespace norvak::recovery
