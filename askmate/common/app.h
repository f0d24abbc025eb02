// What shows one answer: the terminal app or the plain one. The agent loop's task calls OnChunk,
// OnConfirmation and Stop while the caller's task waits in Run.
#pragma once

#include <string>
#include <vector>

#include "askmate/types/types.h"
#include "base/context.h"
#include "base/result.h"

namespace norvak::askmate::common {

struct AppAnswer {
  std::string Text;
  std::vector<std::string> Commands;
};

class App {
 public:
  virtual ~App() = default;
  virtual void OnChunk(const types::ProxyChunk& chunk) = 0;
  // "yes" or "no"; blocks until the user answers, and answers "no" at once when Run has returned.
  virtual std::string OnConfirmation(const std::string& prompt) = 0;
  // Returns once the answer is complete (after Stop) or the context ends.
  virtual base::Result<AppAnswer> Run(const base::Context& ctx) = 0;
  // No more chunks will come. Called also after Run has returned.
  virtual void Stop() = 0;
};

}  // namespace norvak::askmate::common
