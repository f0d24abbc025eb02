// Which extensions the user removed, with the tag and the time: "uninstall-history.json".
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/describe.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "common/pkg/extensions/extension/extension.h"

namespace norvak::extensions::extensionmanager {

struct UninstalledExtension {
  std::string Tag;
  std::string Date;
};
BOOST_DESCRIBE_STRUCT(UninstalledExtension, (), (Tag, Date))
NORVAK_TAGS(UninstalledExtension, {"Tag", R"(json:"tag")"}, {"Date", R"(json:"time")"})

using UninstallHistory = std::map<std::string, UninstalledExtension>;

class UninstallHistoricizer {
 public:
  virtual ~UninstallHistoricizer() = default;
  // What was read is returned beside a failure too.
  virtual base::Partial<UninstallHistory> GetHistory() = 0;
  virtual base::Error Record(const extension::Extension& e) = 0;
};

std::shared_ptr<UninstallHistoricizer> NewUninstallHistoricizer(std::string path);

// The history file's content; for the readers and the fuzz target.
base::Result<UninstallHistory> ParseUninstallHistory(std::string_view data);

}  // namespace norvak::extensions::extensionmanager
