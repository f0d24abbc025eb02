/*
 * Splices two encoded objects by text alone, without parsing, so a key present in both would
 * appear twice.
 */
#include "engineclient/api/types/container/embed.h"

namespace norvak::engineclient::api::types::container {

std::string MergeObjects(std::string_view head, std::string_view tail) {
  // Both are compact objects written by the encoder: "{" members "}".
  std::string_view head_members = head.substr(1, head.size() - 2);
  std::string_view tail_members = tail.substr(1, tail.size() - 2);
  std::string out = "{";
  out.append(head_members);
  // An empty side needs no comma: {} and {"b":2} give {"b":2}.
  if (!head_members.empty() && !tail_members.empty()) out.push_back(',');
  out.append(tail_members);
  out.push_back('}');
  return out;
}

}  // namespace norvak::engineclient::api::types::container
