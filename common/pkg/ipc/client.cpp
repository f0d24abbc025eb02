/*
 * Sends HTTP requests to one server and decides what a failed call means. A verb wraps its HTTP
 * helper in a lambda and passes it to DoRequest, which runs it through Handle and, when the
 * failure allows a repeat, pings until the server answers and runs it once more. Handle makes a
 * single attempt with its session id, log lines, headers and trace span. The mutex m_ is taken for
 * short reads and updates and is not held during a request. Copies of a client share its session
 * counter and, unless the dialer is replaced, its kept connection.
 */
#include "common/pkg/ipc/client.h"

#include "common/pkg/telemetry/trace.h"

#include <arpa/inet.h>
#include <execinfo.h>

#include <algorithm>
#include <unordered_map>

#include "base/stack.h"
#include "base/stack_names.h"
#include "base/strings.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/beast_glue.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/socket/socket.h"

namespace norvak::ipc {

// Replaces end-of-stream, reset and broken-pipe errors in clients made by IgnoringClose. DoRequest
// turns it into success; GetServerTime, which calls Handle directly, returns it as an error.
const base::Error errConnectionClosed = base::Error::New("connection closed");

namespace {

bool IsIPLiteral(const std::string& text) {
  // An in6_addr has 16 bytes, enough for the 4 of an IPv4 address as well, so one buffer serves
  // both attempts.
  in6_addr buf{};
  return inet_pton(AF_INET, text.c_str(), &buf) == 1 || inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

std::pair<base::Context, base::CancelFunc> TimeoutToContext(base::Duration timeout) {
  // Zero means no limit, not an immediate timeout; the cancel function then does nothing, so
  // callers can call it either way.
  if (timeout.count() == 0) return {base::Context::Background(), [] {}};
  return base::WithTimeout(base::Context::Background(), timeout);
}

// The verbs without a context: a call with a fresh context bounded by the timeout (0: none).
template <typename Call>
base::Error WithTimeout(base::Duration timeout, Call&& call) {
  // The one context covers the whole call, including the pings and the second attempt DoRequest
  // may make.
  auto [ctx, cancel] = TimeoutToContext(timeout);
  base::Error err = call(ctx);
  cancel();
  return err;
}

// Whether a line of the dump belongs to the stack dump, this package's own code, the HTTP
// library or the test framework. Tests of the package are callers like any other.
bool IsPlumbingLine(std::string_view line) {
  static constexpr std::string_view kMarkers[] = {"base/stack",    "norvak::base::CurrentStack", "boost/beast",
                                                  "boost::beast::", "[running]", "boost/asio", "boost::asio::",
                                                  "testing::",      "RUN_ALL_TESTS"};
  for (auto marker : kMarkers) {
    if (base::Contains(line, marker)) return true;
  }
  // Without a file a frame is known by its function's name (behind the return type that
  // names of template functions carry).
  std::string_view func = line;
  // The prefix is 11 characters long: "created by norvak::ipc::Run in task 7" becomes
  // "norvak::ipc::Run". Without " in task " the length runs past the end and substr keeps the rest
  // of the line.
  if (func.starts_with("created by ")) func = func.substr(11, func.rfind(" in task ") - 11);
  int depth = 0;
  for (size_t i = 0; i < func.size(); ++i) {
    if (func[i] == '<' || func[i] == '(') ++depth;
    if ((func[i] == '>' || func[i] == ')') && depth > 0) --depth;
    // Only a space outside brackets ends a return type. "void norvak::ipc::Run<int, char>(int)"
    // becomes "norvak::ipc::Run<int, char>(int)", while the space in "norvak::ipc::Run(int, int)"
    // lies at depth 1 and cuts nothing.
    if (func[i] == ' ' && depth == 0) {
      func = func.substr(i + 1);
      break;
    }
  }
  bool own = base::Contains(line, "common/pkg/ipc/") || func.starts_with("norvak::ipc::");
  return own && !base::Contains(line, "_test.") && !base::Contains(line, "_Test::");
}

// The caller's stack without the frames of the stack dump, this package's own code, the
// HTTP library and the test framework. A frame's function line and the file line below it go
// together: either one may be the line that tells whose frame it is.
std::string RelevantStack(const std::string& stack) {
  std::vector<std::string> lines = base::Split(stack, "\n");
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size();) {
    // A line is paired with the next one only if that one starts with a tab and it does not
    // itself. Text without file lines is therefore judged line by line.
    size_t n = i + 1 < lines.size() && !lines[i].starts_with('\t') && lines[i + 1].starts_with('\t') ? 2 : 1;
    bool drop = false;
    for (size_t k = i; k < i + n; ++k) drop = drop || IsPlumbingLine(lines[k]);
    for (size_t k = i; k < i + n && !drop; ++k) kept.push_back(std::move(lines[k]));
    i += n;
  }
  return base::Join(kept, "\n");
}

// The Desktop-Callstack value of a call from here ("" when the stack has nothing to show).
// Names come from the symbol tables: the debugging data would stay resident for the life of
// the process, tens of megabytes for a header nobody reads at call time. Naming a stack still
// costs more than a call: values are kept per thread by the raw return addresses, which name
// the calling place exactly.
std::string CallstackHeader() {
  constexpr int kMaxFrames = 64;
  constexpr size_t kMaxKept = 256;
  void* pcs[kMaxFrames];
  int n = ::backtrace(pcs, kMaxFrames);
  // The key is the raw bytes of the addresses: 20 frames of 8-byte pointers make 160 bytes. A
  // failed backtrace gives an empty key instead of a negative length.
  std::string key(reinterpret_cast<const char*>(pcs), static_cast<size_t>(std::max(n, 0)) * sizeof(void*));
  thread_local std::unordered_map<std::string, std::string> kept;
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  std::string relevant = RelevantStack(base::CurrentStackSymbolText());
  // Eight characters or fewer count as nothing to show. The empty value is kept as well, so such a
  // stack is not named again on the next call.
  std::string value = relevant.size() > 8 ? base::Base64Encode(relevant) : "";
  // The whole table is dropped at 256 entries, which bounds the memory per thread; stacks still in
  // use are simply named again. Being thread-local, the table needs no lock.
  if (kept.size() >= kMaxKept) kept.clear();
  kept.emplace(std::move(key), value);
  return value;
}

// Only requests that cannot have taken effect are sent twice: reads, and any request
// whose connection never reached the server.
bool MaySendAgain(std::string_view method, const base::Error& err) {
  // A GET cut off midway may be repeated. A POST cut off midway may not, since the server could
  // have acted on it; a POST whose dial failed may.
  return method == "GET" || method == "HEAD" || IsDialError(err);
}

}  // namespace

// One call's log lines and accounting.
class Client::Call {
 public:
  // Logs the outgoing line and counts the attempt. The result is held by reference, so a Call must
  // end before the result it was given does; Handle keeps it on its own stack.
  Call(Client& c, const base::Context& ctx, std::string_view path, std::string_view method, const Payload& payload,
       const ResultRef& result)
      : client_(c), path_(path), method_(method), result_(result) {
    id_ = c.NextID(ctx);
    {
      // The shared lock must be gone before the exclusive one below: a thread that holds m_ shared
      // and then asks for it exclusively would block itself.
      std::shared_lock lock(c.m_);
      must_log_ = c.common_.logFilter.count(path_) == 0;
      skip_log_payload_ = c.common_.SkipPayload(path_);
    }
    header_ = base::Sprintf("(%s) %s", id_, c.common_.name);
    started_ = base::Now();
    if (must_log_) {
      if (payload.empty() || skip_log_payload_) {
        Log().Infof("%s C->S %s %s %s", header_, c.server_name_, method_, path_);
      } else {
        Log().Infof("%s C->S %s %s %s: %s", header_, c.server_name_, method_, path_, payload.LogText());
      }
    }
    std::unique_lock lock(c.m_);
    // Counts attempts, not calls, and includes paths the log filter hides. A GET of /x that
    // succeeds on its second attempt adds 2 to "GET/x" and at least 1 to "GET/ping".
    c.records_[method_ + path_] += 1;
  }

  const std::string& id() const { return id_; }
  void MarkConnectionClosed() { connection_closed_ = true; }

  void End(const base::Error& err, const ResponsePtr& response) {
    // A filtered path logs nothing here, not even its failure; the error still goes back to the
    // caller.
    if (!must_log_) return;
    std::string label = "ConnectionClosed";
    // Without a response the label stays "ConnectionClosed" whatever went wrong; the warning below
    // carries the actual error.
    if (!connection_closed_ && response) label = NameFromHeader(&response->Headers, "NoResponse", "UnknownServer");
    std::string elapsed = base::FormatDuration(base::Now() - started_);
    if (err) {
      Log().Warnf("%s C<-S %s %s %s (%s): %v", header_, label, method_, path_, elapsed, err);
    } else if (skip_log_payload_) {
      Log().Infof("%s C<-S %s %s %s (%s)", header_, label, method_, path_, elapsed);
    } else {
      std::string payload = result_.empty() ? "OK" : result_.LogText();
      Log().Infof("%s C<-S %s %s %s (%s): %s", header_, label, method_, path_, elapsed, payload);
    }
  }

 private:
  Client& client_;
  std::string path_;
  std::string method_;
  const ResultRef& result_;
  std::string id_;
  bool must_log_ = true;
  bool skip_log_payload_ = false;
  bool connection_closed_ = false;
  std::string header_;
  base::Time started_;
};

Option WithPingDisabled() {
  return [](Client& c) -> base::Error {
    std::unique_lock lock(c.m_);
    c.disable_ping_ = true;
    return {};
  };
}

Option WithKeptConnection() {
  return [](Client& c) -> base::Error {
    std::unique_lock lock(c.m_);
    // Made when the option is applied, so one Option value used for two clients gives each its own
    // kept connection.
    c.kept_ = std::make_shared<KeptConn>();
    return {};
  };
}

Option WithBackgroundCalls() {
  return [](Client& c) -> base::Error {
    std::unique_lock lock(c.m_);
    c.background_ = true;
    return {};
  };
}

std::unique_ptr<Client> NewClient(const std::string& component, const std::string& server_path,
                                  const std::string& server_name, const std::vector<Option>& options) {
  auto client = std::make_unique<Client>(component, server_path, server_name);
  for (const auto& option : options) {
    // A failing option is logged and skipped; the remaining ones still apply and the caller gets a
    // client in any case.
    if (auto err = option(*client)) Log().Warnf("ip.NewClient: failed to apply option: %v", err);
  }
  Log().Infof("%s -> %s %s", client->Name(), server_path, server_name);
  return client;
}

Client::Client(const std::string& component, std::string server_path, std::string server_name)
    : server_path_(std::move(server_path)), server_name_(std::move(server_name)), binary_(Binary()) {
  common_.id = GetID();
  common_.name = common_.id + "-" + component;
  common_.component = component;
  // Bodies of this path stay out of the log from the first call on, before anyone has called
  // LogSkipPayload.
  common_.logSkipPayload = {"/registry/complete-login"};
  sid_ = std::make_shared<SessionID>(GetID(), -1);
  dial_ = [](const base::Context& ctx, const std::string& address) { return socket::DialUnixContext(ctx, address); };
  if (IsIPLiteral(server_path_.substr(0, server_path_.find(':')))) {
    dial_ = [](const base::Context& ctx, const std::string& address) { return platform::DialTCP(ctx, address); };
  }
}

// The mutexes and the call counts are left out, so a copy starts with its own locks and empty
// Records. This constructor takes no lock: IgnoringClose and WithDial hold the source's m_ while
// they call it.
Client::Client(const Client& other)
    : common_(other.common_),
      server_path_(other.server_path_),
      server_name_(other.server_name_),
      binary_(other.binary_),
      disable_ping_(other.disable_ping_),
      background_(other.background_),
      sid_(other.sid_),
      dial_(other.dial_),
      kept_(other.kept_),
      ignore_close_(other.ignore_close_),
      close_stream_chans_(other.close_stream_chans_) {}

void Client::LogFilter(const std::vector<std::string>& paths) {
  std::unique_lock lock(m_);
  common_.logFilter = {paths.begin(), paths.end()};
}

void Client::LogSkipPayload(const std::vector<std::string>& paths) {
  // Replaces the list instead of adding to it, and that includes the entry the constructor put
  // there.
  std::unique_lock lock(m_);
  common_.logSkipPayload = {paths.begin(), paths.end()};
}

std::map<std::string, int64_t> Client::Records() const {
  std::shared_lock lock(m_);
  return records_;
}

// The copy reports a connection closed by the server as success. The result may then be unfilled,
// as no complete answer need have arrived.
std::unique_ptr<Client> Client::IgnoringClose() const {
  std::shared_lock lock(m_);
  std::unique_ptr<Client> copy(new Client(*this));
  copy->ignore_close_ = true;
  return copy;
}

std::unique_ptr<Client> Client::WithDial(DialFunc dial) const {
  std::shared_lock lock(m_);
  std::unique_ptr<Client> copy(new Client(*this));
  copy->dial_ = std::move(dial);
  // A connection kept so far was made by the old dialer. A fresh holder stops the copy from
  // sending over it and keeps the two clients' connections apart.
  if (copy->kept_) copy->kept_ = std::make_shared<KeptConn>();
  return copy;
}

std::string Client::NextID(const base::Context& ctx) {
  // A session id carried by the context wins over the client's own, so calls made on behalf of a
  // session continue its numbering. A value of another type gives a null pointer and falls through
  // to sid_.
  if (const std::any* v = ctx.Value(SessionContextKey())) {
    if (const auto* sid = std::any_cast<std::shared_ptr<SessionID>>(v)) return (*sid)->Next();
  }
  return sid_->Next();
}

HTTPClient Client::CreateClient() const {
  std::shared_lock lock(m_);
  return HTTPClient{dial_, server_path_, kept_};
}

HeaderTable Client::Metadata(const std::string& session_id) const {
  HeaderTable h = {
      {"Desktop-Session-Id", session_id},
      {"Desktop-Component", common_.component},
      {"Desktop-Binary", binary_},
      {"Desktop-Name", common_.name},
  };
  if (std::string stack = CallstackHeader(); !stack.empty()) h["Desktop-Callstack"] = std::move(stack);
  if (background_) h["X-Norvak-Desktop-Idle"] = "background";
  return h;
}

Answer Client::Handle(const base::Context& ctx, std::string_view path, std::string_view method,
                      const Payload& payload, const ResultRef& result, const RequestFunc& request) {
  // A context that has already ended leaves no trace: no id is used, nothing is logged or counted,
  // and no connection is made.
  if (auto err = ctx.Err()) return {nullptr, err};
  Call call(*this, ctx, path, method, payload, result);
  HTTPClient http = CreateClient();
  bool ignore_close;
  {
    std::shared_lock lock(m_);
    ignore_close = ignore_close_;
  }
  HeaderTable headers = Metadata(call.id());
  // A client span per call; the server continues the trace from the traceparent header. Its
  // name is not even formatted while tracing is off.
  auto [span_ctx, span] = telemetry::TracingEnabled()
                              ? telemetry::NamedSpan(ctx, base::Sprintf("%s ipc%s", method, path),
                                                     {.kind = telemetry::SpanKind::Client})
                              : std::pair<base::Context, telemetry::Span>(ctx, telemetry::Span());
  if (span.IsRecording() || telemetry::TracingEnabled()) {
    // Also done for a span that is not recording while tracing is on. The headers must be complete
    // before the request below goes out with them.
    telemetry::Inject(span_ctx, [&headers](std::string_view k, std::string v) { headers[std::string(k)] = v; });
  }
  Answer answer = request(span_ctx, http, headers);
  // Must come before the Call ends, so that its log line carries the replaced error. Other clients
  // get the original error, which DoRequest needs to judge a repeat.
  if (ignore_close && answer.err && IsConnectionClosed(answer.err)) {
    answer.err = errConnectionClosed;
    call.MarkConnectionClosed();
  }
  if (span.IsRecording()) {
    if (answer.response) span.SetAttributes({{"http.status_code", int64_t{answer.response->StatusCode}}});
    telemetry::Error(span, answer.err).IgnoreError();
    span.End();
  }
  call.End(answer.err, answer.response);
  return answer;
}

// Runs the request at most twice. The lambda therefore must not use up its payload, and what it
// refers to has to live until this returns, as the verbs' locals do.
base::Error Client::DoRequest(const base::Context& ctx, std::string_view path, std::string_view method,
                              const Payload& payload, const ResultRef& result, const RequestFunc& request) {
  bool disable_ping;
  bool ignore_close;
  {
    std::shared_lock lock(m_);
    disable_ping = disable_ping_;
    ignore_close = ignore_close_;
  }
  Answer answer = Handle(ctx, path, method, payload, result, request);
  if (!answer.err) return {};
  if (ignore_close && base::Is(answer.err, errConnectionClosed)) return {};
  // An HTTP error status is an answer: the server is up and has decided, so the call is not
  // repeated.
  if (base::As<httpstatus::HTTPError>(answer.err) != nullptr) return answer.err;
  if (answer.response || disable_ping || IsShuttingDown() || ctx.IsDone()) return answer.err;
  // A request that may have reached the server is never sent twice.
  if (!MaySendAgain(method, answer.err)) return answer.err;
  // The 8 seconds cover the pings and the second attempt together: if the server takes 5 to come
  // back, 3 remain for the request.
  auto [retry_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(8));
  if (PingUntilServerIsUpOrTimeout(retry_ctx)) {
    cancel();
    // The caller gets the failure of its own request, not that of the pings.
    return answer.err;
  }
  Answer second = Handle(retry_ctx, path, method, payload, result, request);
  cancel();
  if (ignore_close && base::Is(second.err, errConnectionClosed)) return {};
  return second.err;
}

base::Error Client::PingUntilServerIsUpOrTimeout(const base::Context& ctx) {
  // Held for the whole loop, so calls that failed at the same time ping one after another instead
  // of all at once.
  std::lock_guard lock(pinging_);
  for (;;) {
    auto [ping_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
    // Goes to Handle without DoRequest. A ping that went through DoRequest could come back here on
    // failure and block on pinging_, which this thread already holds.
    base::Error err = GetServerTime(ping_ctx).error();
    cancel();
    if (!err) return {};
    if (base::Is(err, base::ErrCanceled)) return err;
    // The wait reports true when the context ends. With 8 seconds, pings that hang for their full
    // second start at 0, 2, 4 and 6, so about four are tried; pings refused at once give about
    // eight.
    if (ctx.WaitFor(std::chrono::seconds(1))) return base::Errorf("pinging %s server: %w", common_.name, err);
  }
}

base::Result<base::Time> Client::GetServerTime(const base::Context& ctx) {
  PingResponse ping;
  ResultRef result(&ping);
  Answer answer = Handle(ctx, "/ping", "GET", nullptr, result,
                         [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) {
                           return GetWithMetadataWithContext(c, http, "/ping", headers, result);
                         });
  if (answer.err) return answer.err;
  return base::FromUnixNano(ping.ServerTime);
}

// One attempt limited to a second, with no pinging or repeat, so a server that is down shows
// quickly. Ping is built on it.
base::Result<base::Time> Client::ServerTime(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  auto result = GetServerTime(c);
  cancel();
  return result;
}

base::Error Client::Ping(const base::Context& ctx) { return ServerTime(ctx).error(); }

// The verbs below share this shape. The path is copied into a local that outlives both attempts,
// and the lambda takes the context and headers as arguments because a second attempt has new ones.
base::Error Client::GETWithContext(const base::Context& ctx, std::string_view path, const ResultRef& result) {
  std::string p(path);
  return DoRequest(ctx, p, "GET", nullptr, result,
                   [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) {
                     return GetWithMetadataWithContext(c, http, p, headers, result);
                   });
}

base::Error Client::POSTWithContext(const base::Context& ctx, std::string_view path, const Payload& payload,
                                    const ResultRef& result) {
  std::string p(path);
  return DoRequest(ctx, p, "POST", payload, result,
                   [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) {
                     return PostWithMetadataWithContext(c, http, p, headers, payload, result);
                   });
}

base::Error Client::PUTWithContext(const base::Context& ctx, std::string_view path, const Payload& payload,
                                   const ResultRef& result) {
  std::string p(path);
  return DoRequest(ctx, p, "PUT", payload, result,
                   [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) {
                     return PutWithMetadataWithContext(c, http, p, headers, payload, result);
                   });
}

base::Error Client::DELETEWithContext(const base::Context& ctx, std::string_view path, const Payload& payload) {
  std::string p(path);
  return DoRequest(ctx, p, "DELETE", payload, nullptr,
                   [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) {
                     return DeleteWithMetadataWithContext(c, http, p, headers, payload);
                   });
}

base::Error Client::HEADWithContext(const base::Context& ctx, std::string_view path) {
  std::string p(path);
  return DoRequest(ctx, p, "HEAD", nullptr, nullptr,
                   [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) {
                     return HeadWithMetadataWithContext(c, http, p, headers);
                   });
}

// CONNECT is not among the reads, so it is repeated only after a failed dial.
base::Error Client::CONNECTWithContext(const base::Context& ctx, std::string_view path) {
  std::string p(path);
  return DoRequest(ctx, p, "CONNECT", nullptr, nullptr,
                   [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) {
                     return ConnectWithMetadataWithContext(c, http, p, headers);
                   });
}

// Streams the body to the writer in chunks of up to 32 KiB. Only obtaining the response runs under
// DoRequest: once body bytes flow, a failure is final, as the writer could not take back what it
// already has.
base::Error Client::GETRaw(const base::Context& ctx, std::string_view path, const Writer& writer) {
  std::string p(path);
  ResponsePtr kept;
  auto err = DoRequest(ctx, p, "GET", nullptr, nullptr,
                       [&](const base::Context& c, const HTTPClient& http, const HeaderTable& headers) -> Answer {
                         Answer a = NewRequestWithMetadataWithContext(c, http, "GET", p, "", "", headers);
                         if (a.err) return a;
                         if (auto status = httpstatus::CheckSuccess(*a.response)) {
                           // The body is closed here, but the response is still returned: Handle
                           // reads its headers for the log label and its status code for the span.
                           a.response->Close();
                           return {a.response, status};
                         }
                         kept = a.response;
                         return a;
                       });
  // No error and no response happens when an IgnoringClose client had its connection closed; that
  // is success, and the writer is not called.
  if (err || !kept) return err;
  char buf[32 * 1024];
  for (;;) {
    auto n = kept->Read(buf, sizeof(buf));
    if (!n.ok()) {
      kept->Close();
      // End of stream is the normal way out and becomes success; another read error is returned
      // after the writer has seen the earlier chunks.
      return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
    }
    // An error from the writer stops the download and is returned unchanged.
    if (auto werr = writer(std::string_view(buf, *n))) {
      kept->Close();
      return werr;
    }
  }
}

// The verbs from here on take a timeout instead of a context, and zero means no limit. The lambda
// may capture by reference because WithTimeout runs it before returning.
base::Error Client::GET(std::string_view path, base::Duration timeout, const ResultRef& result) {
  return WithTimeout(timeout, [&](const base::Context& ctx) { return GETWithContext(ctx, path, result); });
}

base::Error Client::POST(std::string_view path, base::Duration timeout, const Payload& payload,
                         const ResultRef& result) {
  return WithTimeout(timeout, [&](const base::Context& ctx) { return POSTWithContext(ctx, path, payload, result); });
}

base::Error Client::PUT(std::string_view path, base::Duration timeout, const Payload& payload,
                        const ResultRef& result) {
  return WithTimeout(timeout, [&](const base::Context& ctx) { return PUTWithContext(ctx, path, payload, result); });
}

base::Error Client::DELETE(std::string_view path, base::Duration timeout, const Payload& payload) {
  return WithTimeout(timeout, [&](const base::Context& ctx) { return DELETEWithContext(ctx, path, payload); });
}

base::Error Client::HEAD(std::string_view path, base::Duration timeout) {
  return WithTimeout(timeout, [&](const base::Context& ctx) { return HEADWithContext(ctx, path); });
}

base::Error Client::CONNECT(std::string_view path, base::Duration timeout) {
  return WithTimeout(timeout, [&](const base::Context& ctx) { return CONNECTWithContext(ctx, path); });
}

}  // namespace norvak::ipc
