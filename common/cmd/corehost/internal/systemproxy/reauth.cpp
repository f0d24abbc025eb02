/*
 * Asks the user for new proxy credentials, with one prompt per proxy however many requests need
 * it. The first request for a key starts a background prompt, and later ones only add a queue to
 * the same inProgress_ entry and wait. When the prompt ends, its outcome goes to each queue and
 * the entry is erased, both under inProgressM_, so a request either gets that outcome or starts a
 * new prompt. updateProxyCredentials saves an answer and applies the configuration again.
 */
#include "common/cmd/corehost/internal/systemproxy/reauth.h"

#include "base/format.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/cmd/corehost/internal/systemproxy/proxyurl.h"

namespace norvak::corehost::systemproxy {

askUserReauthenticator::askUserReauthenticator(PromptFunc prompt, UpdateFunc update)
    : prompt_(std::move(prompt)), update_(std::move(update)) {}

// Prompt tasks reach the members through the captured this, so they are stopped before any member
// is destroyed.
askUserReauthenticator::~askUserReauthenticator() { prompts_.Stop(); }

base::Error askUserReauthenticator::reauthenticate(const base::Context& ctx, const std::string& proxyURL) {
  auto u = base::ParseURL(proxyURL);
  if (!u.ok()) return base::Wrap(u.error(), "parsing proxy URL");
  u->User.reset();
  std::string key = u->String();
  Log().Infof("new proxy credentials are required for %s", key);
  // The one slot lets the prompt task leave its outcome without waiting for the receiver.
  auto queue = std::make_shared<base::Channel<base::Error>>(1);
  size_t waiting;
  {
    std::lock_guard l(inProgressM_);
    auto [it, fresh] = inProgress_.try_emplace(key);
    if (fresh) {
      Log().Infof("asking the user for credentials for proxy %s", key);
      // The task cannot take the entry away before this request's queue is added, because it needs
      // the lock held here.
      prompts_.Go("proxy login prompt", [this, key](const base::Context&) { backgroundReauthentication(key); });
    }
    it->second.push_back(queue);
    waiting = it->second.size();
  }
  Log().Infof("waiting for the user to enter credentials for %s (%d HTTP requests are waiting)", key, waiting);
  auto outcome = queue->Recv(ctx);
  if (outcome) return *outcome;
  // This request gave up; the prompt goes on for the others.
  std::lock_guard l(inProgressM_);
  // The entry may already be gone if the prompt has just ended. If it is there, it stays even with
  // an empty list, so that a later request joins the open prompt.
  if (auto it = inProgress_.find(key); it != inProgress_.end()) it->second.remove(queue);
  return ctx.Err();
}

size_t askUserReauthenticator::Waiting(const std::string& key) {
  std::lock_guard l(inProgressM_);
  auto it = inProgress_.find(key);
  return it == inProgress_.end() ? 0 : it->second.size();
}

void askUserReauthenticator::backgroundReauthentication(const std::string& key) {
  // The prompt runs without the lock, so other requests can join or give up while the user types.
  base::Error outcome = askUserToReauthenticate(key);
  std::lock_guard l(inProgressM_);
  auto it = inProgress_.find(key);
  size_t n = it == inProgress_.end() ? 0 : it->second.size();
  if (it != inProgress_.end()) {
    for (auto& q : it->second) (void)q->TrySend(outcome);
    inProgress_.erase(it);
  }
  if (outcome) {
    Log().Errorf("while prompting the user for credentials for %s: %v", key, outcome);
  } else {
    Log().Infof("user has entered credentials for proxy %s: notified %d subscribers", key, n);
  }
}

base::Error askUserReauthenticator::askUserToReauthenticate(const std::string& key) {
  // A background context is used because the prompt serves several requests and must outlast the
  // one that started it.
  auto answer = prompt_(base::Context::Background(), key);
  if (!answer.ok()) return answer.error();
  if (answer->Cancelled) return base::Error::New("password prompt closed");
  return update_(key, answer->Username, answer->Password);
}

base::Error updateProxyCredentials(proxyManager& m, const std::string& proxy, const std::string& user,
                                   const std::string& password) {
  auto u = parseProxyURL(proxy);
  if (!u.ok() || !*u) return base::Wrap(u.ok() ? base::Error::New("empty proxy URL") : u.error(), "parsing proxy URL");
  (*u)->User = base::UserPassword(user, password);
  // Storing comes first, so a failure here leaves the settings untouched. The credentials travel
  // inside the URL because the store function extracts them from its text.
  if (auto err = StoreProxyCredentials({(*u)->String()}, GetSettings().CredentialHelper)) {
    return base::Wrap(err, "storing proxy credentials");
  }
  auto free = ObfuscateProxyCredentials((*u)->String());
  if (!free.ok()) return base::Wrap(free.error(), "obfuscating proxy URL");
  UpdateSettings([&](Settings* s) {
    // Only a setting equal to the given text is rewritten; an override for another proxy stays as
    // it is.
    if (s->OverrideProxyHTTP == proxy) s->OverrideProxyHTTP = *free;
    if (s->OverrideProxyHTTPS == proxy) s->OverrideProxyHTTPS = *free;
  });
  return m.UpdateAndApplyProxyConfiguration();
}

}  // namespace norvak::corehost::systemproxy
