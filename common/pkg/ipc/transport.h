// The small HTTP/1.1 client of the IPC transport and the request functions that send one
// request with given headers over it. Every request dials its own connection, unless the
// client keeps one.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "common/pkg/httpclient/header.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "platform/conn.h"

namespace norvak::ipc {

// Header fields under their canonical keys ("Desktop-Session-Id"), several values each.
using Header = httpclient::Header;

// Opens the connection of one request; the address is the client's, whatever the URL says.
using DialFunc =
    std::function<base::Result<std::unique_ptr<netconn::FdConn>>(const base::Context& ctx, const std::string& address)>;

// One connection kept between the calls of a client, while the server keeps it open.
class KeptConn {
 public:
  KeptConn() = default;
  KeptConn(const KeptConn&) = delete;
  KeptConn& operator=(const KeptConn&) = delete;
  ~KeptConn();
  // The kept descriptor, or -1; one the server has closed (or written to unasked) meanwhile
  // is closed instead.
  int Take();
  // Keeps fd, or closes it when one is kept already.
  void Put(int fd);

 private:
  std::mutex m_;
  int fd_ = -1;
};

// The transport of a call: one connection per request unless `kept` is set, no compression.
struct HTTPClient {
  DialFunc dial;
  std::string address;
  // Set: a request takes the connection an earlier one left, and leaves its own for the next
  // when the server keeps it open and the answer was read to its end.
  std::shared_ptr<KeptConn> kept = nullptr;
};

// An answer whose body is read from the connection on demand. Closing it (or destroying it)
// closes the connection.
class Response {
 public:
  class Body;
  Response(int status_code, std::string status, Header headers, std::unique_ptr<Body> body);
  ~Response();

  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  Header Headers;

  // Up to n bytes of the body; ErrEOF at its end.
  base::Result<size_t> Read(char* buf, size_t n);
  // The rest of the body.
  base::Result<std::string> ReadBody();
  void Close();

 private:
  std::unique_ptr<Body> body_;
};
using ResponsePtr = std::shared_ptr<Response>;

// What the request functions return: the answer (when one came) and the error (when any);
// a status error comes with its answer.
struct Answer {
  ResponsePtr response;
  base::Error err;
};

// A value sent as JSON, or none. It refers to the caller's value for the length of a call.
class Payload {
 public:
  Payload() = default;
  Payload(std::nullptr_t) {}  // NOLINT: implicit on purpose
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Payload> && !std::same_as<std::decay_t<T>, std::nullptr_t>)
  Payload(const T& value)  // NOLINT: implicit on purpose
      : marshal_([&value] { return base::json::Marshal(value); }),
        log_text_([&value] { return obfuscate::JsonString(value); }) {}

  bool empty() const { return !marshal_; }
  base::Result<std::string> Marshal() const { return marshal_(); }
  // The redacted JSON text for log lines.
  std::string LogText() const { return log_text_(); }

 private:
  std::function<base::Result<std::string>()> marshal_;
  std::function<std::string()> log_text_;
};

// A place a JSON answer is decoded into, or none (the answer is then read and dropped).
class ResultRef {
 public:
  ResultRef() = default;
  ResultRef(std::nullptr_t) {}  // NOLINT: implicit on purpose
  template <typename T>
  ResultRef(T* target)  // NOLINT: implicit on purpose
      : unmarshal_([target](std::string_view data) { return base::json::Unmarshal(data, *target); }),
        log_text_([target] { return obfuscate::JsonString(*target); }) {}

  bool empty() const { return !unmarshal_; }
  base::Error Unmarshal(std::string_view data) const { return unmarshal_(data); }
  std::string LogText() const { return log_text_(); }

 private:
  std::function<base::Error(std::string_view)> unmarshal_;
  std::function<std::string()> log_text_;
};

// Extra request headers (key -> value), added under their canonical keys.
using HeaderTable = std::map<std::string, std::string>;

// The placeholder host put in front of bare paths; the dial function ignores it.
inline constexpr std::string_view kPlaceholderHost = "ipc";
// The User-Agent sent when the caller gives none. A program sets its own once at start, before
// its first request; until then requests carry "Norvak-Desktop-IPC/1.0".
void SetDefaultUserAgent(std::string agent);
std::string DefaultUserAgent();

// A URL that is empty or begins with "/" gets "http://" and the placeholder host in front.
std::string ConvertPath(std::string_view url);

// Sends one request and returns the answer unread and open.
Answer NewRequestWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view method,
                                         std::string_view url, std::string_view content_type, std::string body,
                                         const HeaderTable& headers);

// GET: the body of a 2xx answer is decoded into `result` (or read and dropped).
Answer GetWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                  const HeaderTable& headers, const ResultRef& result);
// POST / PUT: `payload` as JSON (an empty body without one), then as GET.
Answer PostWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                   const HeaderTable& headers, const Payload& payload, const ResultRef& result);
Answer PutWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                  const HeaderTable& headers, const Payload& payload, const ResultRef& result);
// DELETE with `payload` as JSON; the answer's body is not read.
Answer DeleteWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                     const HeaderTable& headers, const Payload& payload);
Answer HeadWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                   const HeaderTable& headers);
Answer ConnectWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                      const HeaderTable& headers);

// Lets a caller be given a substitute for PostWithMetadataWithContext.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual Answer PostWithMetadataWithContext(const base::Context& ctx, const HTTPClient& client, std::string_view url,
                                             const HeaderTable& headers, const Payload& payload,
                                             const ResultRef& result) = 0;
};

// Whether an error means the request never reached the server (its connection could not
// be opened), so that sending it again cannot repeat its effect.
bool IsDialError(const base::Error& err);

}  // namespace norvak::ipc
