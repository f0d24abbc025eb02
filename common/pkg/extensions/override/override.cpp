/*
 * Keeps one process-wide map from repository to source, guarded by a reader-writer lock: adding
 * and removing take it exclusively, look-ups share it.
 */
#include "common/pkg/extensions/override/override.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/no_destructor.h"

namespace norvak::extensions::override {
namespace {

struct registry {
  std::shared_mutex mu;
  std::map<std::string, std::string> sources;
};

registry& reg() {
  // Built on first use and never destroyed, so calls made during shutdown still find it.
  static base::NoDestructor<registry> r;
  return *r;
}

}  // namespace

void AddOverride(const std::string& repository, const std::string& source) {
  std::unique_lock lock(reg().mu);
  reg().sources[repository] = source;
}

void RemoveOverride(const std::string& repository) {
  std::unique_lock lock(reg().mu);
  reg().sources.erase(repository);
}

std::string GetOverride(const std::string& repository, const std::string& def) {
  std::shared_lock lock(reg().mu);
  // find, unlike operator[], inserts nothing, which a shared lock requires.
  auto it = reg().sources.find(repository);
  return it == reg().sources.end() ? def : it->second;
}

}  // namespace norvak::extensions::override
