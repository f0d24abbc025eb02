// The process-wide registry of prompters: operations carry a prompter's identifier and send
// their progress texts and questions through it. Calls to one prompter run one after
// another; different prompters work independently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::sync::prompting {

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual base::Error Message(const std::string& text) = 0;
  virtual base::Result<std::string> Prompt(const std::string& text) = 0;
};

base::Error RegisterPrompterWithIdentifier(const std::string& identifier, std::shared_ptr<Prompter> prompter);
// Waits until a call using the prompter has finished; the identifier must be registered.
void UnregisterPrompter(const std::string& identifier);
// An empty identifier sends nothing and succeeds.
base::Error Message(const std::string& identifier, const std::string& text);
base::Result<std::string> Prompt(const std::string& identifier, const std::string& text);

}  // namespace norvak::sync::prompting
