// The sign-in routes: start a browser sign-in or sign-up, complete it with the callback link,
// sign out, read the sign-in state, the access token and the login information, follow the
// sign-in state stream and post into it.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/cmd/corehost/internal/auth/signin.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::registry {

class Handler : public ipc::Handler {
 public:
  // report sends a failure's redacted text to the error-reporting service.
  Handler(std::shared_ptr<auth::Authenticator> client, std::function<void(const std::string&)> report = nullptr);
  std::vector<ipc::Route> Routes() override;

 private:
  base::Error error(const base::Error& err, const std::string& path);

  std::shared_mutex m_;
  std::shared_ptr<auth::Authenticator> client_;
  std::function<void(const std::string&)> report_;
};

// A failure's text for answers: log redaction, then tokens in "(token:...)" masked.
std::string redactForAnswer(const std::string& text);
// And for reports: organisation names masked too.
std::string redactForReport(const std::string& text);

}  // namespace norvak::corehost::handlers::registry
