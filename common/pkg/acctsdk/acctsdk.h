// The account services' HTTP client: a sender with an optional caller name, a span per
// request and a compatibility mode that turns error statuses into errors; the HTTP error
// those calls end with; typed request-context values; and page parameters of list calls.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/logger/logger.h"

namespace norvak::acctsdk {

// ---- request-context values ----

// Values stored under a key are found only through a key of the same number.
using ContextKey = int;
inline constexpr ContextKey UserTokenKey = 1;  // text: the signed-in user's access token
inline constexpr ContextKey TraceIDKey = 2;    // text: a trace identifier

// The context with the value under key, then each further pair in order.
base::Context Set(const base::Context& ctx, ContextKey key, std::any value,
                  std::vector<std::pair<ContextKey, std::any>> more = {});

const std::any* Lookup(const base::Context& ctx, ContextKey key);

// "context value not found" without a value, "context value is invalid" for one of another type.
template <typename T>
base::Result<T> Get(const base::Context& ctx, ContextKey key) {
  const std::any* v = Lookup(ctx, key);
  if (!v) return base::Error::New("context value not found");
  const T* t = std::any_cast<T>(v);
  if (!t) return base::Error::New("context value is invalid");
  return *t;
}

// ---- trace functions ----

// The service identifier: nothing in this program sets one.
std::string Identifier();

// ---- the SDK's logger ----

class Log {
 public:
  explicit Log(logger::ComponentLogger entry) : entry_(std::move(entry)) {}
  // One more field, "ctx": the context's trace identifier as "trace_id" when it holds text.
  Log WithContext(const base::Context& ctx) const;
  const logger::ComponentLogger& entry() const { return entry_; }

 private:
  logger::ComponentLogger entry_;
};
// The default logger: JSON lines on standard output, info and above.
const Log& DefaultLog();

// ---- the HTTP error ----

class HTTPError : public base::ErrorImpl {
 public:
  HTTPError(std::string method, std::string url, int status, std::string body)
      : Method(std::move(method)), URL(std::move(url)), StatusCode(status), Body(std::move(body)) {}
  std::string Message() const override;
  // Matches an HTTPError of status 0 or the same status whose body is empty or part of this one's.
  bool Is(const base::Error& target) const override;
  bool SkipReport() const { return StatusCode < 500; }
  int Status() const { return StatusCode; }

  std::string Method;
  std::string URL;
  int StatusCode;
  std::string Body;
};

// The HTTPError an error is or wraps; else, for a status of 400 or more, one read from the
// response (its body read to the end and closed); else none and the given error.
base::Partial<std::shared_ptr<const HTTPError>> ParseError(const httpclient::ResponsePtr& resp,
                                                                    const base::Error& err);

// ---- the client ----

class Client;
using Option = std::function<void(Client&)>;

Option WithV0CompatMode();
Option WithTimeout(base::Duration d);
Option WithTracing();
// The name and the further words joined by blanks, trimmed.
Option WithIdentifier(std::string_view name, const std::vector<std::string>& words = {});
Option WithHTTPClient(httpclient::Client client);

class Client {
 public:
  // Sends the request: a span "METHOD_host" with tracing, the caller's name as X-Source and
  // User-Agent; in compatibility mode a status of 400 or more comes back as the HTTPError.
  base::Result<httpclient::ResponsePtr> Do(const httpclient::RequestPtr& req) const;
  // Do, then: below 400 the body decoded into the target (when one is given); from 400 the
  // HTTPError with the response. The body is closed before it returns.
  using Decode = std::function<base::Error(std::string_view body)>;
  base::Partial<httpclient::ResponsePtr> DoJSON(const httpclient::RequestPtr& req,
                                                          const Decode& target = nullptr) const;

  const std::string& identifier() const { return identifier_; }
  bool tracing() const { return traceRequests_; }
  int compat_mode() const { return compatMode_; }

 private:
  friend std::shared_ptr<Client> New(std::vector<Option> options);
  friend Option WithV0CompatMode();
  friend Option WithTimeout(base::Duration d);
  friend Option WithTracing();
  friend Option WithIdentifier(std::string_view name, const std::vector<std::string>& words);
  friend Option WithHTTPClient(httpclient::Client client);

  // A copy of the caller's client: the caller's is never changed.
  std::optional<httpclient::Client> httpClient_;
  std::string identifier_;
  base::Duration timeout_ = std::chrono::seconds(10);
  bool traceRequests_ = false;
  bool nofollow_ = false;
  int compatMode_ = 0;
};

std::shared_ptr<Client> New(std::vector<Option> options = {});

// ---- pagination ----

struct Params {
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::shared_ptr<const base::URL> RequestURL;
  std::string pageNumberKey;
  std::string pageSizeKey;

  int64_t GetOffset() const { return PageSize * (PageNumber - 1); }
  std::optional<std::string> NextURL(int64_t total) const;
  std::optional<std::string> PreviousURL() const;
  base::Values& ToValues(base::Values& values) const;
  base::URL& ToURL(base::URL& u) const;

 private:
  std::string pageURL(int64_t page) const;
};

inline constexpr int64_t kDefaultPageSize = 25;

}  // namespace norvak::acctsdk
