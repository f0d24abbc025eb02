// For tests of what drives the manager: a manager whose installed extensions are a list of
// images; removing one drops it from the list, and `failing` names an image whose removal fails.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/pkg/extensions/extensionmanager/manager.h"

namespace norvak::extensions::extensionmanager::testing {

class InstalledList : public ExtensionManager {
 public:
  base::Error Install(const base::Context&, const std::string&, Logger&, const std::string&,
                      const std::string&) override {
    return {};
  }
  base::Result<LocalExtensions> List(const base::Context&, bool) override {
    LocalExtensions l;
    for (const auto& image : images) l.push_back({{.Image = image}, ""});
    return l;
  }
  base::Error Remove(const base::Context&, const std::string& image, Logger&) override {
    if (image == failing) return base::Error::New("busy");
    images.erase(std::find(images.begin(), images.end(), image));
    return {};
  }
  base::Error Start(const base::Context&, const std::string&, Logger&) override { return {}; }
  base::Error Update(const base::Context&, const std::string&, Logger&) override { return {}; }

  std::vector<std::string> images;
  std::string failing;
};

}  // namespace norvak::extensions::extensionmanager::testing
