// A distribution's /etc/wsl.conf: a small ini document, the built-in default and the
// automount settings read from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

// Sections and keys in the order first seen; later values replace earlier ones in place.
class IniDoc {
 public:
  // Adds text to the document: "[section]" headers, "key = value" lines, blank lines and
  // comments ("#", ";"). Values lose one pair of surrounding double quotes.
  base::Error Load(std::string_view text);
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string value);
  // "[section]" lines then "key = value" lines, line feeds only.
  std::string String() const;

 private:
  using Section = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
  std::vector<Section> sections_;
};

// "[automount]" with enabled, crossDistro and root "/mnt/": 61 bytes.
extern const std::string_view defaultWslConf;

// The default document overlaid with text; the default alone when text is empty; an error
// for a malformed text.
base::Result<IniDoc> loadWslConfWithOverrides(std::string_view text);

// The automount root while cross-distribution mounts are on; ErrCrossDistroMountDisabled
// otherwise.
base::Result<std::string> GetAutomountRoot(const IniDoc& conf);
// The automount root joined with "wsl".
base::Result<std::string> GetCrossDistroRoot(const IniDoc& conf);
// Turns cross-distribution mounts on in conf.
base::Error EnableCrossDistroMount(IniDoc& conf);

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
