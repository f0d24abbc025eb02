// The runner of bulk actions: many single actions side by side on a bounded pool of workers,
// and the record of one failed item.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace norvak::corehost::handlers::containersactions {

// Workers of one bulk action.
inline constexpr size_t kWorkers = 50;

// Runs the tasks on kWorkers workers, starting them in list order, and returns once all have
// finished.
void RunBulkAction(const std::vector<std::function<void()>>& tasks);

// One failure as an answer carries it: the status of an HTTP status error in its chain (0 when
// there is none) and its message.
struct Failure {
  int64_t Code = 0;
  std::string Message;
};
Failure TaskFailure(const base::Error& err);

// The action names both groups accept.
bool ValidAction(const std::string& action);

}  // namespace norvak::corehost::handlers::containersactions
