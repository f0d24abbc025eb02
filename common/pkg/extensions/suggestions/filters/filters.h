// What keeps an extension from being suggested: it is installed, or the user removed it once.
#pragma once

#include <functional>
#include <memory>

#include "base/partial.h"
#include "common/pkg/extensions/extensionmanager/history.h"
#include "common/pkg/extensions/extensionmanager/store.h"
#include "common/pkg/extensions/suggestions/suggestions.h"

namespace norvak::extensions::suggestions::filters {

using Lister = std::function<base::Result<extensionmanager::LocalExtensions>(const base::Context&, bool withStatus)>;
using HistoryGetter = std::function<base::Partial<extensionmanager::UninstallHistory>()>;

// A failure to tell lets the suggestion through.
std::shared_ptr<Filter> InstalledFilter(Lister lister);
std::shared_ptr<Filter> UninstalledFilter(HistoryGetter history);

}  // namespace norvak::extensions::suggestions::filters
