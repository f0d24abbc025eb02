/*
 * Builds requests and carries them out over a RoundTripper, following redirects, with the header
 * map, in-memory bodies and error tests this needs. A request from NewRequestWithContext goes to
 * Client::Do, which sends it through the client's own transport or the process-wide default and
 * loops until an answer is final or a step fails. The time limit covers the whole chain of
 * redirects and is released on failure or when the caller closes the final body. The proxy
 * functions stand apart from that path: they only map a request to a proxy address, or to none.
 */
#include <cstring>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/env.h"

namespace norvak::httpclient {

// ---- Header ----

namespace {

// A key in its canonical form, copied only when it is not in that form already (nearly every
// key a program names is).
class canonicalKey {
 public:
  // When a copy is made, view_ points into this object's own copy_, so the view is good only while
  // this object lives and stays where it was built.
  explicit canonicalKey(std::string_view key) : view_(key) {
    if (!base::IsCanonicalHeaderKey(key)) {
      copy_ = base::CanonicalHeaderKey(key);
      view_ = copy_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string copy_;
  std::string_view view_;
};

}  // namespace

std::string Header::Get(std::string_view key) const {
  // The temporary key lives to the end of the full expression, long enough for find; the iterator
  // does not refer to it.
  auto it = map_.find(canonicalKey(key).view());
  // A missing key and an empty first value look the same here; Has tells them apart.
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  auto it = map_.find(canonicalKey(key).view());
  return it == map_.end() ? std::vector<std::string>{} : it->second;
}

void Header::Set(std::string_view key, std::string value) {
  canonicalKey k(key);
  if (auto it = map_.find(k.view()); it != map_.end()) {
    // Drops all earlier values of the key, where Add would keep them and append.
    it->second.clear();
    it->second.push_back(std::move(value));
    return;
  }
  map_.emplace(std::string(k.view()), std::vector<std::string>{std::move(value)});
}

void Header::Add(std::string_view key, std::string value) {
  canonicalKey k(key);
  auto it = map_.find(k.view());
  if (it == map_.end()) it = map_.emplace(std::string(k.view()), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  if (auto it = map_.find(canonicalKey(key).view()); it != map_.end()) map_.erase(it);
}

bool Header::Has(std::string_view key) const { return map_.find(canonicalKey(key).view()) != map_.end(); }

// ---- bodies ----

namespace {

// Hands out a string held in memory, with the end reported by a call of its own: "hello" read
// through a 4-byte buffer gives 4, then 1, then ErrEOF. NewRequestWithContext recognises this type
// to learn a body's length beforehand.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ >= data_.size()) return base::ErrEOF;
    size_t k = std::min(n, data_.size() - off_);
    memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  base::Error Close() override { return {}; }
  // The full length, however much has been read already.
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
  size_t off_ = 0;
};

// Releases the request's own time limit once its body is done with.
class CancelOnClose : public ReadCloser {
 public:
  CancelOnClose(Body inner, base::CancelFunc cancel) : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Error Close() override {
    // The context is cancelled only after the inner body has closed, and the inner body's error is
    // what the caller gets.
    auto err = inner_->Close();
    cancel_.Cancel();
    return err;
  }

 private:
  Body inner_;
  base::ScopedCancel cancel_;
};

// Other 3xx codes, such as 300 and 304, go back to the caller as ordinary answers.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Puts a method into the form used in error texts: "POST" becomes "Post". An empty method counts
// as GET, as it does in NewRequestWithContext.
std::string URLErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += base::ToLower(method.substr(1));
  return op;
}

// Reads a little of an abandoned redirect answer so its connection can be reused.
void DrainAndClose(const ResponsePtr& resp) {
  char buf[2048];
  // A single read of at most 2048 bytes, so a long redirect body cannot hold up the next request.
  // Failures do not matter here, since this answer is being given up.
  resp->Body->Read(buf, sizeof(buf)).IgnoreError();
  resp->Body->Close().IgnoreError();
}

}  // namespace

Body StringBody(std::string data) { return std::make_shared<StringReader>(std::move(data)); }

// Sets no bound on the size. A failure other than the end of the body discards what was read
// before it.
base::Result<std::string> ReadAll(ReadCloser& body) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n.ok()) {
      if (n.error() == base::ErrEOF) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
}

base::Result<std::string> ReadAtMost(ReadCloser& body, size_t limit) {
  std::string out;
  char buf[32 * 1024];
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 40000, a full first read of 32768 bytes is
    // followed by a request for 7232. Reaching the limit returns success, so a result of exactly
    // that size does not tell whether more follows.
    auto n = body.Read(buf, std::min(sizeof(buf), limit - out.size()));
    if (!n.ok()) {
      if (n.error() == base::ErrEOF) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
  return out;
}

base::Result<RequestPtr> NewRequestWithContext(const base::Context& ctx, std::string_view method,
                                               std::string_view url, Body body) {
  auto u = base::ParseURL(url);
  if (!u.ok()) return u.error();
  auto req = std::make_shared<Request>();
  req->Method = method.empty() ? "GET" : std::string(method);
  req->URL = std::move(*u);
  req->Ctx = ctx;
  // Only a body made by StringBody has a length known here. For other bodies ContentLength is left
  // as the Request was built; a null body fails the cast and passes through.
  if (auto* s = dynamic_cast<StringReader*>(body.get())) {
    req->ContentLength = static_cast<int64_t>(s->size());
    // An empty body is no body: nothing is sent, not even a chunked end.
    if (s->size() == 0) body = nullptr;
  }
  req->Body = std::move(body);
  return req;
}

// ---- status texts ----

std::string StatusText(int code) {
  static const std::map<int, std::string> kTexts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  // An unlisted code gives an empty text, not an error.
  return it == kTexts.end() ? "" : it->second;
}

// ---- errors ----

std::string URLError::Message() const { return Op + " " + base::Quote(URL) + ": " + Err.Message(); }
bool URLError::Timeout() const { return IsTimeout(Err); }
std::string NetError::Message() const { return text_; }

bool IsTimeout(const base::Error& err) {
  // Walks from the outermost error inwards. The first NetError found decides, even with false when
  // a deadline error lies further down the chain.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* n = dynamic_cast<const NetError*>(e.get())) return n->Timeout();
    if (base::Is(e, base::ErrDeadlineExceeded) && e == base::ErrDeadlineExceeded) return true;
  }
  return false;
}

// ---- proxies ----

namespace {

// A variable that is set but empty counts as unset, so the lower-case name is then tried.
std::string EnvAny(std::string_view upper, std::string_view lower) {
  auto v = platform::LookupEnv(upper);
  if (v && !v->empty()) return *v;
  return platform::Getenv(lower);
}

// Judged by the text of the host alone, without a name lookup.
bool IsLoopback(std::string_view host) {
  return host == "localhost" || base::HasSuffix(host, ".localhost") || base::HasPrefix(host, "127.") ||
         host == "::1";
}

// Whether NO_PROXY names the host (and port): "*", exact hosts, domain suffixes with or
// without a leading dot, optional ":port".
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  for (auto& raw : base::Split(no_proxy, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    // Only an entry with exactly one colon and no closing bracket is split: "example.com:8080"
    // becomes host and port, while "::1" stays a whole address.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // An entry that names a port exempts that port only; without one it covers all ports of the
    // host.
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    std::string h = base::ToLower(host);
    // Both forms match the domain itself and its subdomains. The dot put before a plain entry
    // keeps "example.com" from matching "badexample.com".
    if (entry.front() == '.') {
      if (base::HasSuffix(h, entry) || h == entry.substr(1)) return true;
    } else if (h == entry || base::HasSuffix(h, "." + entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty optional means a direct connection. Schemes other than https use the HTTP_PROXY pair.
base::Result<std::optional<base::URL>> ProxyFromEnvironment(const Request& req) {
  std::string proxy = req.URL.Scheme == "https" ? EnvAny("HTTPS_PROXY", "https_proxy")
                                                : EnvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<base::URL>();
  std::string host = req.URL.Hostname();
  std::string port = req.URL.Port();
  // Fills in the default port so that a NO_PROXY entry such as "example.com:443" also matches an
  // https URL that names no port.
  if (port.empty()) port = req.URL.Scheme == "https" ? "443" : "80";
  // Decided before the proxy address is parsed, so a malformed address does not fail requests that
  // go direct.
  if (IsLoopback(host) || NoProxyMatches(EnvAny("NO_PROXY", "no_proxy"), host, port)) {
    return std::optional<base::URL>();
  }
  auto u = base::ParseURL(proxy);
  if (!u.ok() || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5")) {
    // "proxy.example:3128" and the like mean http.
    auto again = base::ParseURL("http://" + proxy);
    if (again.ok()) return std::optional<base::URL>(*again);
    // Reports the first parse error if there was one, because it concerns the text as the user
    // wrote it.
    return base::Wrap(u.ok() ? again.error() : u.error(), "invalid proxy address " + base::Quote(proxy));
  }
  return std::optional<base::URL>(*u);
}

// The same proxy for all requests: neither NO_PROXY nor the loopback exception applies here.
ProxyFunc ProxyURL(base::URL proxy) {
  return [proxy](const Request&) -> base::Result<std::optional<base::URL>> { return std::optional<base::URL>(proxy); };
}

// ---- Client ----

namespace {

// Whether a redirect from `initial` to `dest` stays with the same host or goes to one of its
// subdomains, where the initial request's credentials may follow.
bool SameOrSubdomain(std::string_view initial, std::string_view dest) {
  std::string a = base::ToLower(initial);
  std::string b = base::ToLower(dest);
  if (a == b) return true;
  // The character before the suffix must be a dot. For "example.com" and "api.example.com" it is
  // at 15 - 11 - 1 = 3, a dot; in "badexample.com" index 2 is a 'd'. The test runs one way: going
  // from a subdomain up to its parent does not match.
  return b.size() > a.size() && base::HasSuffix(b, a) && b[b.size() - a.size() - 1] == '.';
}

}  // namespace

// A CheckRedirect hook returns this to make Do hand back the redirect answer itself, with its body
// still open.
const base::Error ErrUseLastResponse = base::Error::New("net/http: use last response");

namespace {

struct defaultTransport {
  std::mutex m;
  std::shared_ptr<RoundTripper> rt = std::make_shared<httpclient::Transport>();
};
defaultTransport& defaults() {
  static defaultTransport* d = new defaultTransport;  // used by tasks that may outlive static destruction
  return *d;
}

}  // namespace

void SetDefaultTransport(std::shared_ptr<RoundTripper> rt) {
  std::lock_guard l(defaults().m);
  // A null argument restores a fresh standard transport, so the default is never null.
  defaults().rt = rt ? std::move(rt) : std::make_shared<httpclient::Transport>();
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  std::lock_guard l(defaults().m);
  // Returns a shared pointer, so a request under way keeps its transport even if the default is
  // replaced meanwhile.
  return defaults().rt;
}

base::Result<ResponsePtr> Client::Do(const RequestPtr& first) const {
  std::shared_ptr<RoundTripper> rt = Transport ? Transport : DefaultTransport();
  RequestPtr req = first;
  base::CancelFunc cancel = [] {};
  if (Timeout.count() > 0) {
    // The context is replaced on a copy, which leaves the caller's request untouched. Later hops
    // copy this context, so they share one deadline rather than starting a new one.
    req = std::make_shared<Request>(*first);
    std::tie(req->Ctx, cancel) = base::WithTimeout(first->Ctx, Timeout);
  }
  std::vector<RequestPtr> via;
  for (;;) {
    auto result = rt->RoundTrip(req);
    if (!result.ok()) {
      cancel();
      return base::Error(std::make_shared<URLError>(URLErrorOp(first->Method), req->URL.String(), result.error()));
    }
    ResponsePtr resp = *result;
    // Names the request that got this answer, which after redirects is not the caller's first one.
    resp->Request = req;
    auto finish = [&]() -> base::Result<ResponsePtr> {
      // The context must outlive this call while the caller reads the body, so cancelling passes
      // to the body's Close.
      if (Timeout.count() > 0) resp->Body = std::make_shared<CancelOnClose>(resp->Body, cancel);
      return resp;
    };
    std::string location = resp->Header.Get("Location");
    if (!IsRedirect(resp->StatusCode) || location.empty()) return finish();

    auto loc = base::ParseURL(location);
    if (!loc.ok()) {
      resp->Body->Close().IgnoreError();
      cancel();
      return base::Error(std::make_shared<URLError>(
          URLErrorOp(first->Method), req->URL.String(),
          base::Error::New("failed to parse Location header " + base::Quote(location) + ": " + loc.error().Message())));
    }
    // Copied from the current hop, not from the first request: credentials removed on one hop stay
    // removed, even if a later redirect leads back to the first host.
    auto next = std::make_shared<Request>(*req);
    // A relative Location is resolved against the URL of the hop that sent it.
    next->URL = req->URL.ResolveReference(*loc);
    next->Host.clear();
    if (!SameOrSubdomain(first->URL.Hostname(), next->URL.Hostname())) {
      // Credentials set on the request itself are meant for its own host only.
      for (const char* key : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next->Header.Del(key);
    }
    if (resp->StatusCode == 301 || resp->StatusCode == 302 || resp->StatusCode == 303) {
      // These codes turn a POST into a GET without a body; HEAD stays HEAD. For 307 and 308 the
      // method is kept.
      if (req->Method != "GET" && req->Method != "HEAD") next->Method = "GET";
      next->Body = nullptr;
      next->ContentLength = 0;
      next->Header.Del("Content-Type");
    } else if (req->Body) {
      return finish();  // a streamed body cannot be sent twice
    }
    // Added before the check, so a hook sees the requests sent so far, oldest first. Without a
    // hook, the tenth redirect makes the size 10 and stops the chain, so at most ten requests go
    // out.
    via.push_back(req);
    base::Error err;
    if (CheckRedirect) {
      err = CheckRedirect(*next, via);
    } else if (via.size() >= 10) {
      err = base::Error::New("stopped after 10 redirects");
    }
    if (err == ErrUseLastResponse) return finish();
    if (err) {
      resp->Body->Close().IgnoreError();
      cancel();
      // The error names the refused target, whereas a transport failure names the URL that was
      // being requested.
      return base::Error(std::make_shared<URLError>(URLErrorOp(first->Method), next->URL.String(), err));
    }
    DrainAndClose(resp);
    req = next;
  }
}

}  // namespace norvak::httpclient
