/*
 * Attaches context to a message: AddFiles sorts named values into one data map, and AddData
 * appends that map as a new reference.
 */
#include "askmate/types/types.h"

namespace norvak::askmate::types {

void Message::AddFiles(const std::map<std::string, Any>& files) {
  Data data;
  Any inner = Any::object();
  for (const auto& [name, value] : files) {
    if (name.starts_with("!")) {
      data[name.substr(1)] = value;
    } else {
      inner[name] = value;
    }
  }
  data["files"] = std::move(inner);
  AddData(std::move(data));
}

void Message::AddData(types::Data data) {
  // Created on first use, so a message given no data keeps it absent.
  if (!CopilotReferences) CopilotReferences.emplace();
  CopilotReferences->push_back(Reference{std::move(data)});
}

}  // namespace norvak::askmate::types
