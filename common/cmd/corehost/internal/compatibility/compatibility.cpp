/*
 * Runs the given checks one after another, in list order and afresh on each call, and collects the
 * results of those that complete.
 */
#include "common/cmd/corehost/internal/compatibility/compatibility.h"

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::compatibility {
namespace {

class checker : public Checker {
 public:
  explicit checker(std::vector<Check> checks) : checks(std::move(checks)) {}
  std::vector<CheckResult> CheckCompatibility() override {
    static const logger::ComponentLogger log = logger::Component("compatibility");
    std::vector<CheckResult> out;
    for (const auto& check : checks) {
      auto r = check();
      if (!r.ok()) {
        // An error here means the check gave no verdict, so the output can be shorter than the
        // list; a result with Failed set is still returned.
        log.Warnf("unable to complete compatibility compatibilitycheck.Check: %s", r.error().Message());
        continue;
      }
      out.push_back(*r);
    }
    return out;
  }

 private:
  std::vector<Check> checks;
};

}  // namespace

std::shared_ptr<Checker> NewChecker(std::vector<Check> checks) { return std::make_shared<checker>(std::move(checks)); }

}  // namespace norvak::corehost::compatibility
