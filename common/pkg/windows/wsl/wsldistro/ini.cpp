/*
 * Reads ini texts into an ordered list of sections and writes them back. Load goes through the
 * sources line by line and stores with Add and Set, so a later source overwrites a key in place
 * while new keys go to the end; String keeps that order. Lookups are linear and return the first
 * match, which is the only one because Add and Set never append a name already present.
 */
#include "common/pkg/windows/wsl/wsldistro/ini.h"

#include "base/format.h"
#include "base/strings.h"

namespace norvak::windows::wsl::wsldistro {

base::Result<IniFile> IniFile::Load(const std::vector<std::string_view>& sources) {
  IniFile f;
  // Keeps keys without a section first in the list, where String must write them: after a header
  // they would read back as part of that section.
  f.sections_.push_back({"", {}});
  for (std::string_view src : sources) {
    // Starts anew per source, so the last section of one does not claim the opening keys of the
    // next.
    std::string current;
    size_t line_no = 0;
    for (const std::string& raw : base::Split(src, "\n")) {
      line_no++;
      std::string_view line = base::TrimSpace(raw);
      // A byte order mark is looked for only on a source's first line; left in place it would
      // become part of the first key or hide a bracket.
      if (line_no == 1 && base::HasPrefix(line, "\xEF\xBB\xBF")) line = base::TrimSpace(line.substr(3));
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        const size_t close = line.find(']');
        if (close == std::string_view::npos) return base::Errorf("unclosed section: %s", line);
        current = std::string(base::TrimSpace(line.substr(1, close - 1)));
        f.Add(current);
        continue;
      }
      // The first of either sign splits, so "a=b:c" gives key a and value b:c.
      const size_t eq = line.find_first_of("=:");
      if (eq == std::string_view::npos) return base::Errorf("key-value delimiter not found: %s", line);
      std::string key(base::TrimSpace(line.substr(0, eq)));
      std::string value(base::TrimSpace(line.substr(eq + 1)));
      if (key.empty()) return base::Errorf("empty key name: %s", line);
      // The length check keeps a lone quotation mark from counting as both ends.
      if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                (value.front() == '\'' && value.back() == '\''))) {
        value = value.substr(1, value.size() - 2);
      } else if (const size_t comment = value.find_first_of("#;"); comment != std::string::npos) {
        // An inline comment follows white space.
        if (comment > 0 && (value[comment - 1] == ' ' || value[comment - 1] == '\t')) {
          value = std::string(base::TrimSpace(value.substr(0, comment)));
        }
      }
      f.Set(current, key, value);
    }
  }
  return f;
}

const IniFile::Section* IniFile::GetSection(std::string_view name) const {
  for (const Section& s : sections_) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// The reference points into sections_ and may be invalid once a later Add grows the list.
IniFile::Section& IniFile::Add(std::string_view name) {
  for (Section& s : sections_) {
    if (s.Name == name) return s;
  }
  sections_.push_back({std::string(name), {}});
  return sections_.back();
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
  const Section* s = GetSection(section);
  if (!s) return std::nullopt;
  for (const auto& [k, v] : s->Keys) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string value) {
  Section& s = Add(section);
  for (auto& [k, v] : s.Keys) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  s.Keys.emplace_back(std::string(key), std::move(value));
}

std::string IniFile::String() const {
  std::string out;
  for (const Section& s : sections_) {
    if (s.Name.empty() && s.Keys.empty()) continue;
    if (!s.Name.empty()) out += "[" + s.Name + "]\n";
    for (const auto& [k, v] : s.Keys) {
      // Values that would not read back as written are quoted.
      const bool quote = v != std::string(base::TrimSpace(v)) || v.find_first_of("#;\"") != std::string::npos ||
                         (!v.empty() && v.front() == '\'');
      // A value a#b is written as "a#b", and Load takes the outer marks off again.
      out += k + " = " + (quote ? "\"" + v + "\"" : v) + "\n";
    }
  }
  return out;
}

// Anything else, the empty text included, gives nullopt, leaving the choice of a default to the
// caller.
std::optional<bool> ParseIniBool(std::string_view value) {
  const std::string v = base::ToLower(value);
  if (v == "1" || v == "t" || v == "true" || v == "y" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "f" || v == "false" || v == "n" || v == "no" || v == "off") return false;
  return std::nullopt;
}

}  // namespace norvak::windows::wsl::wsldistro
