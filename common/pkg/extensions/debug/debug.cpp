/*
 * Keeps a process-wide set of repositories behind one mutex. Enabling a repository twice equals
 * enabling it once, so a single disable undoes both.
 */
#include "common/pkg/extensions/debug/debug.h"

#include <mutex>
#include <set>

#include "base/no_destructor.h"

namespace norvak::extensions::debug {
namespace {

struct registry {
  std::mutex mu;
  std::set<std::string> repos;
};

registry& reg() {
  // Built on first use and not destroyed at exit, so late callers still find it.
  static base::NoDestructor<registry> r;
  return *r;
}

}  // namespace

void EnableDebugMode(const std::string& repository) {
  std::lock_guard lock(reg().mu);
  reg().repos.insert(repository);
}

void DisableDebugMode(const std::string& repository) {
  std::lock_guard lock(reg().mu);
  reg().repos.erase(repository);
}

bool IsDebugModeEnabled(const std::string& repository) {
  std::lock_guard lock(reg().mu);
  return reg().repos.count(repository) > 0;
}

}  // namespace norvak::extensions::debug
