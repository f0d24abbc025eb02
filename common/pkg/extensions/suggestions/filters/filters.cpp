/*
 * Decides whether a suggestion should be held back because of what the user already has or has
 * removed. Both filters ask a callback afresh on each check and look the suggestion's extension up
 * by exact name in the answer, so nothing is cached here and a change shows at the next
 * evaluation.
 */
#include "common/pkg/extensions/suggestions/filters/filters.h"

#include <set>

#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::suggestions::filters {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

class installed final : public Filter {
 public:
  explicit installed(Lister l) : lister_(std::move(l)) {}
  bool IsApplicable(const base::Context& ctx, const Suggestion& s) override {
    auto list = lister_(ctx, false);
    if (!list.ok()) {
      log().Infof("%v", list.error());
      return true;
    }
    std::set<std::string> repos;
    for (const auto& x : *list) {
      // Names are compared by repository, so the image is parsed first. An image that cannot be
      // parsed is passed over and hides no suggestion.
      if (auto p = extension::ParseImage(x.Metadata.Image); p.ok()) repos.insert(p->Repo);
    }
    return !repos.contains(s.Extension);
  }

 private:
  Lister lister_;
};

class uninstalled final : public Filter {
 public:
  explicit uninstalled(HistoryGetter h) : history_(std::move(h)) {}
  bool IsApplicable(const base::Context&, const Suggestion& s) override {
    auto [history, err] = history_();
    if (err) {
      log().Infof("unable to get uninstall history: %v", err);
      return true;
    }
    return !history.contains(s.Extension);
  }

 private:
  HistoryGetter history_;
};

}  // namespace

std::shared_ptr<Filter> InstalledFilter(Lister lister) { return std::make_shared<installed>(std::move(lister)); }
std::shared_ptr<Filter> UninstalledFilter(HistoryGetter history) {
  return std::make_shared<uninstalled>(std::move(history));
}

}  // namespace norvak::extensions::suggestions::filters
