/*
 * Parses flag text into storage the caller owns: a list grows by one entry for each accepted Set,
 * while a quoted text is overwritten.
 */
#include "cli/opts/opts.h"

#include <algorithm>

namespace norvak::cli::opts {

base::Error ListOpts::Set(std::string_view value) {
  std::string v(value);
  if (validator_) {
    auto checked = validator_(v);
    // A rejected value returns here, before the list is touched, so the earlier entries stay as
    // they were.
    if (!checked.ok()) return checked.error();
    v = std::move(*checked);
  }
  values_->push_back(std::move(v));
  return {};
}

// Removes only the first equal entry; a key that is not there changes nothing.
void ListOpts::Delete(const std::string& key) {
  if (auto it = std::find(values_->begin(), values_->end(), key); it != values_->end()) values_->erase(it);
}

bool ListOpts::Get(const std::string& key) const {
  return std::find(values_->begin(), values_->end(), key) != values_->end();
}

std::map<std::string, bool> ListOpts::GetMap() const {
  std::map<std::string, bool> m;
  for (const auto& v : *values_) m[v] = true;
  return m;
}

std::string ListOpts::String() const {
  if (values_->empty()) return "";
  std::string s = "[";
  for (size_t i = 0; i < values_->size(); ++i) s += (i ? " " : "") + (*values_)[i];
  return s + "]";
}

base::Error QuotedString::Set(std::string_view value) {
  const auto trimmed = [&](char quote) {
    return value.size() >= 2 && value.front() == quote && value.back() == quote;
  };
  // Both ends must be the same quote and the text at least two characters long: 'a' becomes a, but
  // a lone quote or 'a" stays whole.
  if (trimmed('\'') || trimmed('"')) value = value.substr(1, value.size() - 2);
  *value_ = std::string(value);
  return {};
}

}  // namespace norvak::cli::opts
