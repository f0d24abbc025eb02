// The small ini document WSL's configuration files are read and written as: sections of
// "key = value" lines, names matched exactly as written, comments (# or ;) dropped, a value
// in double quotation marks stored without them; written with single line feeds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::windows::wsl::wsldistro {

class IniFile {
 public:
  struct Section {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Keys;
  };

  // Each source's keys replace the same keys of the earlier sources; a line that is neither
  // a section, a key nor a comment fails the load.
  static base::Result<IniFile> Load(const std::vector<std::string_view>& sources);

  const Section* GetSection(std::string_view name) const;
  Section& Add(std::string_view name);  // the section, created at the end when missing
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string value);
  // The document as text ("[section]" then "key = value" lines; the keys before any section first).
  std::string String() const;

 private:
  std::vector<Section> sections_;  // the first is the unnamed one
};

// The ini reader's booleans: 1, t, true, y, yes, on (any case) and their opposites.
std::optional<bool> ParseIniBool(std::string_view value);

}  // namespace norvak::windows::wsl::wsldistro
