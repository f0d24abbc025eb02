/*
 * Posts the conversation thread to the AI backend and returns the answer's body unread, with the
 * ids from its headers. Ask has basePayload turn the thread into JSON, then tries again after a
 * failed connection or a status above 500, while a status from 400 to 500 ends it at once. What
 * the user should read goes through the status callback; the returned error keeps the technical
 * detail. The token is sent only to a URL that mayCarryToken accepts.
 */
#include "askmate/common/client.h"

#include <arpa/inet.h>

#include <cstdio>
#include <iostream>

#include "askmate/desktop/desktop.h"
#include "base/format.h"
#include "base/json.h"
#include "base/rand.h"
#include "base/strings.h"
#include "platform/env.h"

namespace norvak::askmate::common {

namespace {

using Any = base::json::Any;

constexpr std::string_view kServiceURL = "https://ai-backend.norvak.com";
constexpr std::string_view kDevelopmentURL = "http://127.0.0.1:8000";
constexpr std::string_view kNotAvailable = "Quillon is not available at the moment...";
// The service's error bodies are short texts; a longer one is cut where the user would stop reading.
constexpr size_t kMaxErrorBody = 64 << 10;

// For a 400 the text between the first and second "openai: " is shown: "400. openai: too long
// openai: too long" gives "too long ". Without that marker, a 400 gets the same general message as
// the statuses not named here.
std::string userText(int status, const std::string& errText) {
  constexpr std::string_view openai = "openai: ";
  if (status == 400) {
    if (auto at = errText.find(openai); at != std::string::npos) {
      std::string rest = errText.substr(at + openai.size());
      if (auto again = rest.find(openai); again != std::string::npos) rest.resize(again);
      return rest;
    }
  }
  if (status == 401) return "You must be logged in to ask questions to Quillon";
  if (status == 403) {
    if (errText.find("connecting to 127.0.0.1:") != std::string::npos) return "The backend dev server is probably not started";
    return "Your company has turned off Norvak AI for your account";
  }
  return std::string(kNotAvailable);
}

}  // namespace

// HTTPS may carry the token to any host, other schemes only to this machine. Names are compared as
// text and never resolved, so a name other than localhost is refused even if it points to a
// loopback address.
bool mayCarryToken(const base::URL& url) {
  if (url.Scheme == "https") return true;
  const std::string host = url.Hostname();
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Without a proxy the transport keeps its own default setting.
Client::Client(BackendConfig config, std::string authToken, std::optional<base::URL> proxy)
    : config_(std::move(config)), authToken_(std::move(authToken)) {
  auto transport = std::make_shared<httpclient::Transport>();
  if (proxy) transport->Proxy = httpclient::ProxyURL(*proxy);
  httpClient_.Transport = transport;
}

// If the proxy's address can't be had or parsed, there is no client at all, instead of one that
// connects directly.
base::Result<std::unique_ptr<Client>> NewClientForDesktop(const base::Context& ctx, std::string authToken,
                                                          const QuillonConfig& cfg) {
  auto address = desktop::GetHTTPProxy(ctx);
  if (!address.ok()) return address.error();
  auto proxy = base::ParseURL(*address);
  if (!proxy.ok()) return proxy.error();
  return std::make_unique<Client>(cfg.BackendConfig, std::move(authToken), *proxy);
}

base::Result<std::string> basePayload(const base::Context& ctx, const QuillonConfig& cfg) {
  // The context below is attached to the last message, and back() on an empty thread would be
  // undefined.
  if (!cfg.Thread || cfg.Thread->empty()) return base::Error::New("the thread has no message to send");
  types::Payload payload;
  // A copy, so the context is added to the outgoing message and not through the thread that the
  // chat keeps extending.
  payload.Messages = *cfg.Thread;
  const auto login = desktop::GetLoginInfo(ctx);
  const QuillonContext& c = cfg.Context;
  types::Data context{
      {"desktopVersion", c.DesktopVersion},
      {"version", c.Version},
      {"origin", c.Origin},
      {"action", c.Action},
      {"email", c.Email},
      {"uuid", c.UUID},
      {"quillon", c.Quillon},
      {"supportsMoreFiles", c.SupportsMoreFiles},
      {"supportsProjectStructure", c.SupportsProjectStructure},
      {"disableHyperlinks", c.DisableHyperlinks},
      {"allowWritingFiles", c.AllowWritingFiles},
      {"terminalType", c.TerminalType},
      {"projectStructure", c.ProjectStructure},
      {"goos", "windows"},
      {"goarch", "amd64"},
      {"planName", login.PlanName},
      {"organizations", base::Join(login.Organizations, " ")},
  };
  payload.Messages.back().AddData(std::move(context));
  payload.LocalTools = cfg.LocalTools;
  return base::json::Marshal(payload);
}

// On success the body is left open for the caller to read. A cancelled context ends the attempts
// with its own error.
base::Result<Answer> Client::Ask(const base::Context& ctx, const QuillonConfig& cfg, const StatusFunc& status) {
  auto body = basePayload(ctx, cfg);
  if (!body.ok()) return body.error();
  const std::string url = config_.BaseURL + "/ask";
  if (config_.Debug) std::cerr << "POST " << url << "\n>> " << *body << std::endl;
  auto parsed = base::ParseURL(url);
  // Settled once, as the URL is the same for each attempt. One that doesn't parse gets no token.
  const bool tokenAllowed = parsed.ok() && mayCarryToken(*parsed);
  base::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto err = ctx.Err()) return err;
    if (attempt > 0) {
      // True means that the context ended during the pause, so no further attempt is made.
      if (ctx.WaitFor(retryWait)) return ctx.Err();
      status(base::Sprintf("Quillon is slow to respond, will retry (%d/%d)", attempt, kAttempts));
    }
    // Request and body are made anew for each attempt, since sending uses up the body; the JSON
    // text itself is reused.
    auto req = httpclient::NewRequestWithContext(ctx, "POST", url, httpclient::StringBody(*body));
    if (!req.ok()) {
      last = req.error();
      if (config_.Debug) std::cerr << last.Message() << std::endl;
      continue;
    }
    (*req)->Header.Set("Content-Type", "application/json");
    if (!authToken_.empty() && tokenAllowed) (*req)->Header.Set("Authorization", "Bearer " + authToken_);
    if (!cfg.ThreadID.empty()) (*req)->Header.Set("NORVAK-AI-THREAD-ID", cfg.ThreadID);
    auto resp = httpClient_.Do(*req);
    if (!resp.ok()) {
      last = resp.error();
      if (config_.Debug) std::cerr << last.Message() << std::endl;
      continue;
    }
    const auto& r = **resp;
    if (r.StatusCode < 400) {
      return Answer{r.Header.Get("NORVAK-AI-THREAD-ID"), r.Header.Get("NORVAK-AI-QUESTION-ANSWER-ID"), r.Body};
    }
    // At most 64 << 10, or 65536, bytes are read. If reading fails, the status alone makes up the
    // error.
    auto text = httpclient::ReadAtMost(*r.Body, kMaxErrorBody);
    r.Body->Close().IgnoreError();  // the error body is all this answer carries
    const std::string errText = r.Status + ". " + (text.ok() ? *text : std::string());
    // 500 itself is final; 501 and above fall through to the next attempt.
    if (r.StatusCode <= 500) {
      if (config_.Debug) std::cerr << "status: " << errText << std::endl;
      status(userText(r.StatusCode, errText));
      return base::Errorf("failed to ask question: %w", base::Error::New(errText));
    }
    last = base::Error::New(errText);
    if (config_.Debug) std::cerr << errText << std::endl;
  }
  // Reached when no attempt is left; last holds the error of the latest one.
  status(std::string(kNotAvailable));
  return base::Errorf("failed to ask question: %w", last);
}

// A non-empty environment variable wins over the version. The development address is plain HTTP
// but on loopback, so mayCarryToken still accepts it.
std::string BackendURL(const std::string& version) {
  if (auto env = platform::Getenv("NORVAK_AI_BACKEND_URL"); !env.empty()) return env;
  if (version == "HEAD") return std::string(kDevelopmentURL);
  return std::string(kServiceURL);
}

std::string RandomWaitingMessage() {
  static constexpr std::string_view kMessages[] = {
      "Let me think about that for a moment...",
      "Gathering my thoughts...",
      "Hmm, let me ponder this...",
      "Just a sec while I formulate a response...",
      "Working on your request, please hold...",
      "Putting my AI brain to work...",
      "Crunching the numbers, won't be long...",
      "Searching my knowledge base...",
      "Compiling the relevant information...",
      "Synthesizing an answer for you...",
      "Processing your query...",
      "Formulating a thoughtful response...",
      "Consulting my data sources...",
      "Preparing an insightful reply...",
      "Trying to come up with something clever...",
      "Searching for the perfect pun...",
      "Diving deep into my knowledge...",
      "Surfacing with some wisdom...",
      "Rounding up some facts...",
  };
  // The divisor follows the table's length, so messages can be added or removed without another
  // change.
  return std::string(kMessages[base::RandomInt63() % std::size(kMessages)]);
}

}  // namespace norvak::askmate::common
