#include "common/pkg/recovery/recovery.h"

#include "base/json.h"

namespace norvak::recovery {

std::string FillPlaceholders(std::string text, const Metadata* metadata) {
  if (metadata == nullptr) return text;
  base::ForEachField(*metadata, [&](std::string_view name, base::StructTag tag, const std::string& value) {
    if (value.empty()) return;
    std::string_view key = tag.Get("json");
    key = key.substr(0, key.find(','));
    if (key.empty()) key = name;
    std::string placeholder = "%{" + std::string(key) + "}";
    for (size_t pos = 0; (pos = text.find(placeholder, pos)) != std::string::npos; pos += value.size()) {
      text.replace(pos, placeholder.size(), value);
    }
  });
  return text;
}

std::pair<std::string, std::string> Recovery::UserMessage() const {
  return {FillPlaceholders(Title, Metadata.get()), FillPlaceholders(Message, Metadata.get())};
}

std::vector<Action> Recovery::ActionLabels() const {
  std::vector<Action> labels;
  labels.reserve(Actions.size());
  for (const auto& a : Actions) labels.push_back(FillPlaceholders(a, Metadata.get()));
  return labels;
}

Action Recovery::GetActionForLabel(std::string_view label) const {
  for (const auto& a : Actions) {
    if (a == label || FillPlaceholders(a, Metadata.get()) == label) return a;
  }
  return kUnknownAction;
}

std::shared_ptr<const Recovery> Recovery::WithMetadata(const recovery::Metadata& metadata) const {
  return std::make_shared<const Recovery>(id_, Title, Message, Actions,
                                          std::make_shared<recovery::Metadata>(metadata));
}

base::Result<std::string> Recovery::Marshal() const { return base::json::Marshal(*this); }

}  // namespace norvak::recovery
