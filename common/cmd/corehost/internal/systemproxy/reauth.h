// New credentials for an upstream proxy that answered 407: one prompt per proxy, however
// many requests wait for it.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"

namespace norvak::corehost::systemproxy {

struct ProxyLogin {
  std::string Username;
  std::string Password;
  bool Cancelled = false;
};

// Opens the desktop UI's proxy-login prompt for a proxy and waits for the answer.
using PromptFunc = std::function<base::Result<ProxyLogin>(const base::Context& ctx, const std::string& proxy)>;
// Stores what the user entered and applies it.
using UpdateFunc =
    std::function<base::Error(const std::string& proxy, const std::string& user, const std::string& password)>;

class askUserReauthenticator : public reauthenticator {
 public:
  askUserReauthenticator(PromptFunc prompt, UpdateFunc update);
  ~askUserReauthenticator() override;
  // Returns once the prompt for the proxy ended, or earlier with ctx's error when ctx ends
  // (the prompt stays open for the others).
  base::Error reauthenticate(const base::Context& ctx, const std::string& proxyURL) override;
  // How many requests wait for the prompt of a proxy (its URL without user information).
  size_t Waiting(const std::string& key);

 private:
  void backgroundReauthentication(const std::string& key);
  base::Error askUserToReauthenticate(const std::string& key);

  PromptFunc prompt_;
  UpdateFunc update_;
  std::mutex inProgressM_;
  std::map<std::string, std::list<std::shared_ptr<base::Channel<base::Error>>>> inProgress_;
  base::TaskGroup prompts_;
};

// Stores the credentials for the proxy, rewrites the settings' overrides that named it with
// them to their credential-free form, and re-applies the configuration.
base::Error updateProxyCredentials(proxyManager& m, const std::string& proxy, const std::string& user,
                                   const std::string& password);

}  // namespace norvak::corehost::systemproxy
