// worktable's one preference of its own, the editor that opens development environments, in
// "config.json" of the environments folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::worktable::settings {

inline constexpr const char* kFile = "config.json";

struct Settings {
  std::string PreferredIDE;
  friend bool operator==(const Settings&, const Settings&) = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (PreferredIDE))
NORVAK_TAGS(Settings, {"PreferredIDE", R"(json:"preferredIDE,omitempty")"})

class Store {
 public:
  virtual ~Store() = default;
  // Creates the folder and a file of "{}" when there is none.
  virtual base::Result<Settings> Load() = 0;
  // Replaces the file whole; the folder must exist (a load made it).
  [[nodiscard]] virtual base::Error Save(const Settings& s) = 0;
};

using Option = std::function<base::Error(std::string& path)>;

// In the user's home, ".norvak", "devenvironments"; then the options in order.
base::Result<std::unique_ptr<Store>> NewSettings(std::vector<Option> options = {});
// The folder that holds the file.
Option WithPath(std::string path);

// The file's text as Load reads it.
base::Result<Settings> Decode(std::string_view data);

}  // namespace norvak::worktable::settings
