/*
 * Serves the conduit's HTTP interface: creating and removing file share storage, dropping a
 * session's beta metadata cache, and turning a request into a raw agent stream. Server hands each
 * request to Impl::Handle, which picks the operation by path and method and calls the conduit. An
 * agent request is parsed, validated and checked for upgrade headers while an HTTP answer is still
 * possible; then the connection is taken from the HTTP server, answered with 101 and passed to a
 * background task that outlives the request.
 */
#include <nlohmann/json.hpp>

#include <cctype>

#include "base/strings.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/syncwright/conduit/conduit.h"
#include "sync/pkg/identifier/identifier.h"

namespace norvak::syncwright::conduit {
namespace {

constexpr size_t kMaximumAgentRequestBody = 1 << 20;
constexpr std::string_view kFileShares = "/syncwright/conduit/file-shares/";
constexpr std::string_view kCaches = "/syncwright/conduit/synchronization/caches/";
constexpr std::string_view kAgent = "/syncwright/conduit/agent";

// The agent stream over the connection the HTTP server handed over.
class hijackedConnection final : public sync::endpoint::remote::Connection {
 public:
  explicit hijackedConnection(std::unique_ptr<netconn::Conn> c) : c_(std::move(c)) {}
  sync::stream::IOResult Read(uint8_t* p, size_t n) override {
    auto r = c_->Read(p, n);
    // A failed read reports zero bytes along with the error, so no partial count reaches the
    // engine.
    if (!r.ok()) return {0, r.error()};
    return {*r, {}};
  }
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    auto r = c_->Write(p, n);
    if (!r.ok()) return {0, r.error()};
    return {*r, {}};
  }
  using Connection::Write;
  base::Error Close() override { return c_->Close(); }
  // A socket connection reads straight from its descriptor; any other may hold bytes of its own.
  int PollFd() const override {
    const auto* fd = dynamic_cast<const netconn::FdConn*>(c_.get());
    return fd != nullptr ? fd->Fd() : -1;
  }

 private:
  std::unique_ptr<netconn::Conn> c_;
};

// Whether a comma-separated header names the token, across all of its lines.
bool HeaderHasToken(const httpclient::Header& h, std::string_view name, std::string_view token) {
  // Items are trimmed and compared without regard to case, so "Connection: keep-alive, Upgrade"
  // holds the token "upgrade".
  for (const auto& line : h.Values(name))
    for (const auto& t : base::Split(line, ","))
      if (base::EqualFold(base::TrimSpace(t), token)) return true;
  return false;
}

// The end of the JSON value that starts at i (an object or any other value), or npos.
size_t ValueEnd(std::string_view s, size_t i) {
  // Counts open braces and brackets outside strings. For {"a":"}"} x the brace inside the string
  // is passed over and the result is 9, just past the closing brace. Kinds of bracket are not
  // matched against each other; the JSON parser rejects such a mix later.
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Steps over the escaped character too, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      if (!inString && depth == 0) return i + 1;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
      // A closing bracket with nothing open cannot begin or end a value.
      if (depth < 0) return std::string_view::npos;
    } else if (depth == 0 && (std::isspace(static_cast<unsigned char>(c)) || c == ',')) {
      return i;
    }
  }
  // A bare value such as null may run to the end of the text; an open string or bracket there
  // means a truncated body.
  return depth == 0 && !inString ? s.size() : std::string_view::npos;
}

void PlainStatus(proxy::ResponseWriter& w, int code) {
  std::string body = proxy::StatusTextOr(code) + "\n";
  // Headers have to be set before WriteHeader sends them.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  w.Write(body.data(), body.size()).IgnoreError();  // a peer that has gone hears nothing anyway
}

void Empty(proxy::ResponseWriter& w, int code) {
  w.header().Set("Content-Length", "0");
  w.WriteHeader(code);
}

}  // namespace

// Reads the first JSON value of the body and takes the three known string fields from it. Unknown
// keys and null values are skipped, so a field can come back empty; SpawnAgent leaves judging the
// values to ValidateAgentRequest.
base::Result<SpawnAgentRequest> ParseSpawnAgentRequest(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && std::isspace(static_cast<unsigned char>(body[start]))) ++start;
  size_t end = ValueEnd(body, start);
  if (start == body.size() || end == std::string_view::npos) return base::Error::New("invalid request body");
  size_t rest = end;
  while (rest < body.size() && std::isspace(static_cast<unsigned char>(body[rest]))) ++rest;
  // A stray closing bracket after the value is let through, anything else is refused:
  // {"mode":"x"}} passes, {"mode":"x"} 1 does not.
  if (rest < body.size() && body[rest] != ']' && body[rest] != '}') return base::Error::New("unexpected data after request");
  // Parsing with exceptions off gives a discarded value for bad JSON, which the next line turns
  // into an error.
  auto j = nlohmann::json::parse(body.substr(start, end - start), nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid request body");
  SpawnAgentRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Error::New("request body is not an object");
  for (auto& [key, value] : j.items()) {
    // Keys match in any letter case. The library iterates an object in sorted key order, so if
    // both "Mode" and "mode" are present, "mode" comes later and wins.
    std::string* field = base::EqualFold(key, "version")     ? &r.Version
                         : base::EqualFold(key, "mode")      ? &r.Mode
                         : base::EqualFold(key, "sessionID") ? &r.SessionID
                                                             : nullptr;
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return base::Error::New("request field is not a string");
    *field = value.get<std::string>();
  }
  return r;
}

struct Server::Impl {
  Impl(logger::ComponentLogger l, Conduit* c) : logger(std::move(l)), conduit(c) {}
  logger::ComponentLogger logger;
  // Not owned. It must outlive the server and the agent tasks, which keep a copy of this pointer.
  Conduit* conduit;
  std::unique_ptr<proxy::Server> server;

  void Handle(proxy::ResponseWriter& w, proxy::Request& r) {
    const std::string& path = r.Path;
    // Matches only when exactly one non-empty segment follows the prefix; with a further slash the
    // path falls through to the 404 below.
    if (path.starts_with(kFileShares) && path.find('/', kFileShares.size()) == std::string::npos &&
        path.size() > kFileShares.size()) {
      std::string id = path.substr(kFileShares.size());
      if (r.Method == "POST") return Storage(w, id, true);
      if (r.Method == "DELETE") return Storage(w, id, false);
      return Empty(w, 405);
    }
    if (path.starts_with(kCaches) && path.ends_with("/beta")) {
      // The 5 is the length of "/beta". An empty middle part or one with a slash in it ends in the
      // 404.
      std::string id = path.substr(kCaches.size(), path.size() - kCaches.size() - 5);
      if (!id.empty() && id.find('/') == std::string::npos) {
        if (r.Method != "DELETE") return Empty(w, 405);
        if (!sync::identifier::IsValid(id)) return PlainStatus(w, 400);
        if (conduit->RemoveSyncwrightBetaMetadataCache(id)) return PlainStatus(w, 500);
        return Empty(w, 204);
      }
    }
    if (path == kAgent) {
      if (r.Method != "POST") return Empty(w, 405);
      return SpawnAgent(w, r);
    }
    std::string body = "404 page not found\n";
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(404);
    w.Write(body.data(), body.size()).IgnoreError();  // as above
  }

  void Storage(proxy::ResponseWriter& w, const std::string& id, bool provision) {
    // The identifier is checked before the conduit sees it, so a malformed one gives 400 and a
    // failed operation 500.
    if (!IsValidFileShareIdentifier(id)) return PlainStatus(w, 400);
    base::Error err = provision ? conduit->ProvisionFileShareStorage(id) : conduit->RemoveFileShareStorage(id);
    if (err) return PlainStatus(w, 500);
    Empty(w, provision ? 201 : 204);
  }

  void SpawnAgent(proxy::ResponseWriter& w, proxy::Request& r) {
    // Reading one byte over the limit is what tells a body of exactly 1 MiB, which is accepted,
    // from a longer one.
    auto body = httpclient::ReadAtMost(*r.Body, kMaximumAgentRequestBody + 1);
    if (!body.ok() || body->size() > kMaximumAgentRequestBody) return Empty(w, 400);
    auto request = ParseSpawnAgentRequest(*body);
    if (!request.ok()) return Empty(w, 400);
    if (auto err = conduit->ValidateAgentRequest(request->Version, request->Mode, request->SessionID)) {
      logger.Errorf("request parameters invalid: %v", err);
      return Empty(w, 400);
    }
    if (!HeaderHasToken(r.Header, "Connection", "upgrade") || !HeaderHasToken(r.Header, "Upgrade", "tcp")) {
      logger.Error("request did not contain expected upgrade headers");
      return Empty(w, 400);
    }
    // From here on w can no longer carry an answer, which is why all 400 replies come before this
    // point. Later failures can only be logged and the connection closed.
    auto hijacked = w.Hijack();
    if (!hijacked.ok()) {
      logger.Errorf("unable to hijack connection: %v", hijacked.error());
      return;
    }
    auto conn = std::move(hijacked->conn);
    // A deadline left on the connection would cut off a long-lived agent stream.
    if (auto err = conn->SetDeadline(base::Time{})) {
      logger.Errorf("unable to clear connection deadlines: %v", err);
      conn->Close().IgnoreError();  // the failure is logged above
      return;
    }
    static constexpr std::string_view kSwitching =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
    if (auto sent = conn->Write(kSwitching.data(), kSwitching.size()); !sent.ok()) {
      logger.Errorf("unable to flush buffered connection data: %v", sent.error());
      conn->Close().IgnoreError();  // the failure is logged above
      return;
    }
    // Bytes the HTTP server has already read would never reach the stream, which reads from conn
    // alone, so a client that sent early is refused.
    if (!hijacked->buffered.empty()) {
      logger.Error("client sent data before handshake was complete");
      conn->Close().IgnoreError();  // the refusal is logged above
      return;
    }
    // The session outlives this request: the server's stop does not wait for agent streams.
    auto stream = std::make_shared<std::unique_ptr<sync::endpoint::remote::Connection>>(
        std::make_unique<hijackedConnection>(std::move(conn)));
    Conduit* c = conduit;
    SpawnAgentRequest req = *request;
    // The shared_ptr lets the lambda be copied although the connection is move-only. The body
    // moves the connection out, so it may run only once. The logger and request are copies because
    // the handler has returned by then.
    base::ProcessTasks().Go("syncwright-agent", [log = logger, c, stream, req](const base::Context& ctx) {
      if (base::Error err = c->SpawnAndServeAgent(ctx, std::move(*stream), req.Version, req.Mode, req.SessionID)) {
        log.Errorf("serving the agent of session %s: %v", req.SessionID, err);
      }
    });
  }
};

Server::Server(logger::ComponentLogger log, Conduit* conduit) : impl_(std::make_unique<Impl>(std::move(log), conduit)) {
  // No time-outs: an agent stream lives as long as its session.
  proxy::ServerLimits limits;
  limits.headTimeout = std::chrono::milliseconds(0);
  // The handler holds the address of the heap-allocated Impl, which stays the same when impl_ is
  // moved.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<proxy::Server>([impl](proxy::ResponseWriter& w, proxy::Request& r) { impl->Handle(w, r); },
                                                  limits);
}

Server::~Server() { Shutdown(); }

// The background context never ends, so serving stops through closing the listener or through
// Shutdown. Run calls this from two threads on one server.
base::Error Server::Serve(netconn::Listener& listener) { return impl_->server->Serve(base::Context::Background(), listener); }

// Reached twice when Run ends: once by its own call and again from the destructor.
void Server::Shutdown() { impl_->server->Close(); }

}  // namespace norvak::syncwright::conduit
