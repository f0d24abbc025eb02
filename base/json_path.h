// Values nested in a decoded document, read by their keys where any step may be missing: the
// answers of peers and the files of users are read this way, and a missing or mistyped field
// reads as empty rather than throwing.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/json_any.h"

namespace norvak::base::json {

// The value at path (the keys of nested objects); null when a step is missing or not an object.
inline const Any& At(const Any& v, std::initializer_list<const char*> path) {
  static const Any null;
  const Any* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return null;
    auto it = cur->find(key);
    if (it == cur->end()) return null;
    cur = &*it;
  }
  return *cur;
}

// The text at path; empty when it is missing or not a string.
inline std::string TextAt(const Any& v, std::initializer_list<const char*> path) {
  const Any& m = At(v, path);
  return m.is_string() ? m.get<std::string>() : "";
}

// The texts of the list at path; members that are not strings are left out, and a missing or
// mistyped list reads as none.
inline std::vector<std::string> TextsAt(const Any& v, std::initializer_list<const char*> path) {
  std::vector<std::string> out;
  const Any& m = At(v, path);
  if (!m.is_array()) return out;
  for (const auto& e : m) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace norvak::base::json
