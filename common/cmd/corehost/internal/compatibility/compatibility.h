// The platform's compatibility checks, run once at start. The platform has none yet: the
// checker runs an empty list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::corehost::compatibility {

struct CheckResult {
  bool Failed = false;
  bool Fatal = false;
  std::string Title;
  std::string Message;
  // Where the user's choice not to see the warning again is kept; "" shows it every time.
  std::string AutoOptoutID;
  base::Error Error;
};

using Check = std::function<base::Result<CheckResult>()>;

class Checker {
 public:
  virtual ~Checker() = default;
  virtual std::vector<CheckResult> CheckCompatibility() = 0;
};

// A checker over the given checks; a check that cannot complete is logged and skipped.
std::shared_ptr<Checker> NewChecker(std::vector<Check> checks = {});

}  // namespace norvak::corehost::compatibility
