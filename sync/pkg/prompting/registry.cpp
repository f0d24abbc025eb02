#include "sync/pkg/prompting/prompting.h"

#include <map>
#include <shared_mutex>

#include "base/channel.h"
#include "base/no_destructor.h"
#include "base/panic.h"

namespace norvak::sync::prompting {
namespace {

// Each prompter waits in a one-slot queue while nobody uses it: whoever calls it takes it out
// and puts it back, which orders the calls without holding the table's lock.
using Slot = base::Channel<std::shared_ptr<Prompter>>;

struct Registry {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> prompters;
};

Registry& registry() {
  static base::NoDestructor<Registry> r;
  return *r;
}

base::Result<std::shared_ptr<Slot>> Find(const std::string& identifier) {
  std::shared_lock lock(registry().lock);
  auto it = registry().prompters.find(identifier);
  if (it == registry().prompters.end()) return base::Error::New("prompter not found");
  return it->second;
}

template <typename Call>
auto WithPrompter(const std::string& identifier, Call call) -> decltype(call(std::declval<Prompter&>())) {
  auto slot = Find(identifier);
  if (!slot.ok()) return slot.error();
  auto prompter = (*slot)->Recv();
  if (!prompter) return base::Error::New("unable to acquire prompter");
  auto result = call(**prompter);
  (void)(*slot)->TrySend(std::move(*prompter));
  return result;
}

}  // namespace

base::Error RegisterPrompterWithIdentifier(const std::string& identifier, std::shared_ptr<Prompter> prompter) {
  if (identifier.empty()) return base::Error::New("empty identifier");
  std::unique_lock lock(registry().lock);
  if (registry().prompters.contains(identifier)) return base::Error::New("identifier collision");
  auto slot = std::make_shared<Slot>(1);
  (void)slot->TrySend(std::move(prompter));
  registry().prompters.emplace(identifier, std::move(slot));
  return {};
}

void UnregisterPrompter(const std::string& identifier) {
  std::shared_ptr<Slot> slot;
  {
    std::unique_lock lock(registry().lock);
    auto it = registry().prompters.find(identifier);
    if (it == registry().prompters.end()) base::ThrowPanic("deregistration requested for unregistered prompter");
    slot = std::move(it->second);
    registry().prompters.erase(it);
  }
  (void)slot->Recv();
  slot->Close();
}

base::Error Message(const std::string& identifier, const std::string& text) {
  if (identifier.empty()) return {};
  return WithPrompter(identifier, [&](Prompter& p) -> base::Error {
    if (auto err = p.Message(text)) return base::Wrap(err, "unable to message");
    return {};
  });
}

base::Result<std::string> Prompt(const std::string& identifier, const std::string& text) {
  return WithPrompter(identifier, [&](Prompter& p) -> base::Result<std::string> {
    auto answer = p.Prompt(text);
    if (!answer.ok()) return base::Wrap(answer.error(), "unable to prompt");
    return answer;
  });
}

}  // namespace norvak::sync::prompting
