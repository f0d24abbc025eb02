// The redacted text of the settings state that every save logs.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/json_any.h"

namespace norvak::corehost::settingsloader {

// Gives what obfuscate::JsonString gives for a settings map, member by member: from one save
// to the next nearly every member keeps its value, and comparing it costs far less than
// redacting and encoding it again.
class StateLine {
 public:
  std::string Text(const std::map<std::string, base::json::Any>& state);

 private:
  // Key -> (value, its redacted `"key":value` text).
  std::map<std::string, std::pair<base::json::Any, std::string>> members_;
};

}  // namespace norvak::corehost::settingsloader
