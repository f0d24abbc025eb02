#include "common/cmd/corehost/internal/handlers/internal/containersactions/containersactions.h"

#include <mutex>

#include "base/task.h"
#include "common/pkg/httpstatus/httpstatus.h"

namespace norvak::corehost::handlers::containersactions {

void RunBulkAction(const std::vector<std::function<void()>>& tasks) {
  std::mutex m;
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(m);
        if (next == tasks.size()) return;
        i = next++;
      }
      tasks[i]();
    }
  };
  std::vector<base::Task> workers;
  workers.reserve(kWorkers);
  for (size_t w = 0; w < kWorkers; ++w) workers.emplace_back("bulk action", worker);
  for (auto& w : workers) w.Join();
}

Failure TaskFailure(const base::Error& err) {
  if (const auto* http = base::As<httpstatus::HTTPError>(err)) return {http->Code, http->Message()};
  return {0, err.Message()};
}

bool ValidAction(const std::string& action) {
  for (const char* known : {"start", "stop", "restart", "pause", "unpause", "remove"}) {
    if (action == known) return true;
  }
  return false;
}

}  // namespace norvak::corehost::handlers::containersactions
