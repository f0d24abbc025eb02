// The assistant service's client: one POST of the whole thread with the request context and the
// local tools, answered by a stream of "data: " lines, retried while the service fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "askmate/common/config.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::askmate::common {

using StatusFunc = std::function<void(const std::string& text)>;

struct Answer {
  std::string ThreadID;
  std::string QuestionAnswerID;
  // The caller reads and closes it.
  httpclient::Body Stream;
};

// What the agent loop asks: the service's client or the canned one.
class AskClient {
 public:
  virtual ~AskClient() = default;
  virtual base::Result<Answer> Ask(const base::Context& ctx, const QuillonConfig& cfg, const StatusFunc& status) = 0;
};

inline constexpr int kAttempts = 15;

class Client : public AskClient {
 public:
  // Requests go through the proxy when one is given, else straight to the service.
  Client(BackendConfig config, std::string authToken, std::optional<base::URL> proxy);
  base::Result<Answer> Ask(const base::Context& ctx, const QuillonConfig& cfg, const StatusFunc& status) override;

  // The pause before each retry.
  base::Duration retryWait = std::chrono::seconds(2);

 private:
  httpclient::Client httpClient_;
  BackendConfig config_;
  std::string authToken_;
};

// Through the local HTTP proxy the desktop backend starts for host programs.
base::Result<std::unique_ptr<Client>> NewClientForDesktop(const base::Context& ctx, std::string authToken,
                                                          const QuillonConfig& cfg);

// The request body: the thread with the request context as one more reference on the copy of its
// last message (the thread itself is not changed), and the local tools.
base::Result<std::string> basePayload(const base::Context& ctx, const QuillonConfig& cfg);

// The token goes only where nobody between can read it: over HTTPS, or to this machine.
bool mayCarryToken(const base::URL& url);

// NORVAK_AI_BACKEND_URL when set and not empty; the development server for "HEAD" builds;
// else the maker's service.
std::string BackendURL(const std::string& version);
std::string RandomWaitingMessage();

}  // namespace norvak::askmate::common
