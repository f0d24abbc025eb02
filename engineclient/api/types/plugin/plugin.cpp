#include "engineclient/api/types/plugin/plugin.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"

namespace norvak::engineclient::api::types::plugin {

void PluginPrivileges::Swap(size_t i, size_t j) {
  for (size_t k : {i, j}) {
    if (items[k].Value) std::sort(items[k].Value->begin(), items[k].Value->end());
  }
  std::swap(items[i], items[j]);
}

base::Result<std::string> PluginPrivileges::MarshalJSON() const { return base::json::Marshal(items); }

base::Error PluginPrivileges::UnmarshalJSON(std::string_view data) { return base::json::Unmarshal(data, items); }

std::string PluginInterfaceType::String() const { return base::Sprintf("%s.%s/%s", Prefix, Capability, Version); }

base::Result<std::string> PluginInterfaceType::MarshalJSON() const { return base::json::Marshal(String()); }

base::Error PluginInterfaceType::UnmarshalJSON(std::string_view data) {
  if (data.size() < 2 || data.front() != '"' || data.back() != '"') {
    return base::Errorf("%q is not a plugin interface type", data);
  }
  // Byte for byte, without unescaping.
  const std::string_view text = data.substr(1, data.size() - 2);
  const size_t slash = std::min(text.find('/'), text.size());
  const size_t dot = text.substr(0, slash).rfind('.');
  // Without a dot the whole text before the slash is the capability.
  const size_t capability_start = dot == std::string_view::npos ? 0 : dot + 1;
  Prefix = std::string(text.substr(0, dot == std::string_view::npos ? 0 : dot));
  Capability = std::string(text.substr(capability_start, slash - capability_start));
  if (slash < text.size()) Version = std::string(text.substr(slash + 1));
  return {};
}

}  // namespace norvak::engineclient::api::types::plugin
