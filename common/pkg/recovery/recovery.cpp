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

base::Result<std::string> Recovery::Marshal() const { return base::json::Marshal(*this); }

}  // namespace norvak::recovery
