/*
 * Parses ini text into ordered sections, lays a distribution's settings over built-in defaults and
 * works out the mount roots from the result. Load passes each key to Set, which replaces a value
 * in place, so loading the defaults first and the given text second makes the given values win.
 * The root functions then read the merged document through Get, and String turns it back into
 * text.
 */
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/wslconf.h"

#include <filesystem>

#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/errors.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

const std::string_view defaultWslConf = "[automount]\nenabled = true\ncrossDistro = true\nroot = \"/mnt/\"\n";

base::Error IniDoc::Load(std::string_view text) {
  std::string section;
  int number = 0;
  for (const std::string& raw : base::Split(text, "\n")) {
    number++;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return errs().Errorf("line %d: unclosed section: %s", number, line);
      section = std::string(base::TrimSpace(line.substr(1, close - 1)));
      if (section.empty()) return errs().Errorf("line %d: empty section name", number);
      // An empty key registers the section alone, so a header with no keys under it still appears
      // in String().
      if (!Get(section, "").has_value()) Set(section, "", "");
      continue;
    }
    size_t eq = line.find('=');
    // The line is already trimmed, so an "=" at position 0 means an empty key, which Set would
    // take as a request for the section only.
    if (eq == std::string_view::npos || eq == 0) {
      return errs().Errorf("line %d: key-value delimiter not found: %s", number, line);
    }
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends. A quoted /mnt/ is 7 characters
    // long and yields the inner 5.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    Set(section, base::TrimSpace(line.substr(0, eq)), std::string(value));
  }
  return {};
}

std::optional<std::string> IniDoc::Get(std::string_view section, std::string_view key) const {
  for (auto& [name, keys] : sections_) {
    if (name != section) continue;
    if (key.empty()) return "";
    for (auto& [k, v] : keys) {
      if (k == key) return v;
    }
  }
  return std::nullopt;
}

void IniDoc::Set(std::string_view section, std::string_view key, std::string value) {
  auto it = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.first == section; });
  if (it == sections_.end()) it = sections_.insert(sections_.end(), {std::string(section), {}});
  if (key.empty()) return;
  for (auto& [k, v] : it->second) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  it->second.emplace_back(std::string(key), std::move(value));
}

std::string IniDoc::String() const {
  std::string out;
  // Keys outside any section can only be written first.
  std::vector<const Section*> order;
  // A line such as "a = 1" before any header lands in the section named "", which comes after
  // automount when the defaults were loaded first. Written in that place, it would be read back as
  // an automount key.
  for (auto& s : sections_) {
    if (s.first.empty()) order.insert(order.begin(), &s);
    else order.push_back(&s);
  }
  for (const Section* s : order) {
    const auto& [name, keys] = *s;
    if (!name.empty()) out += (out.empty() ? "[" : "\n[") + name + "]\n";
    for (auto& [k, v] : keys) {
      // Quoted when the value's edges or a comment mark would be lost in reading it back.
      bool quote = base::TrimSpace(v) != v || v.find_first_of("#;\"") != std::string::npos;
      out += k + " = " + (quote ? "\"" + v + "\"" : v) + "\n";
    }
  }
  return out;
}

base::Result<IniDoc> loadWslConfWithOverrides(std::string_view text) {
  IniDoc doc;
  if (auto err = doc.Load(defaultWslConf)) return err;
  // A failed Load may already have applied earlier lines, so the half-changed document is dropped
  // and only the error returned.
  if (auto err = doc.Load(text)) return err;
  return doc;
}

base::Result<std::string> GetAutomountRoot(const IniDoc& conf) {
  auto cross = conf.Get("automount", "crossDistro");
  if (!cross || !base::EqualFold(*cross, "true")) return windows::crossdistro::ErrCrossDistroMountDisabled;
  return conf.Get("automount", "root").value_or("/mnt/");
}

base::Result<std::string> GetCrossDistroRoot(const IniDoc& conf) {
  auto root = GetAutomountRoot(conf);
  if (!root.ok()) return root.error();
  // "/mnt/" becomes "/mnt/wsl". The path is normalised as text only, without looking at the file
  // system.
  return (std::filesystem::path(*root) / "wsl").lexically_normal().string();
}

base::Error EnableCrossDistroMount(IniDoc& conf) {
  conf.Set("automount", "crossDistro", "true");
  return {};
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
