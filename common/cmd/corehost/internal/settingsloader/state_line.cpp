#include "common/cmd/corehost/internal/settingsloader/state_line.h"

#include "base/strings.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::settingsloader {

std::string StateLine::Text(const std::map<std::string, base::json::Any>& state) {
  std::string out = "{";
  for (const auto& [key, value] : state) {
    // A key that is not valid UTF-8 reads back otherwise and may meet another key: only the
    // whole map tells what its text is, as it does for a value without a JSON text.
    if (!base::ValidUTF8(key)) return members_.clear(), obfuscate::JsonString(state);
    auto [it, added] = members_.try_emplace(key);
    auto& [seen, text] = it->second;
    if (added || seen != value) {
      std::string alone = obfuscate::JsonString(std::map<std::string, base::json::Any>{{key, value}});
      if (alone.size() < 2 || alone.front() != '{' || alone.back() != '}') {
        return members_.clear(), obfuscate::JsonString(state);
      }
      seen = value;
      text = alone.substr(1, alone.size() - 2);
    }
    if (out.size() > 1) out += ',';
    out += text;
  }
  out += '}';
  if (members_.size() != state.size()) {
    std::erase_if(members_, [&](const auto& member) { return !state.contains(member.first); });
  }
  return out;
}

}  // namespace norvak::corehost::settingsloader
