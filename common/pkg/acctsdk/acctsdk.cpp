/*
 * Sends HTTP requests for the account services and turns error statuses into HTTPError values. New
 * applies the options to a Client and settles its HTTP client; Do then adds the span and the
 * caller's name to a request, and DoJSON builds on Do to decode and close the body. Context values
 * go in and out through one table of key addresses, from which the logger also gets its trace
 * identifier. The page parameters stand apart and only compute queries and links.
 */
#include "common/pkg/acctsdk/acctsdk.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::acctsdk {

namespace {

// One address per key number, so that keys of the same number find the same value.
const void* KeyAddress(ContextKey key) {
  static base::NoDestructor<std::mutex> mu;
  static base::NoDestructor<std::map<ContextKey, char>> keys;
  std::lock_guard lock(*mu);
  // The first use of a number inserts its entry. Map nodes don't move when others are added, so an
  // address handed out once stays valid as a context key; the char itself is never read.
  return &(*keys)[key];
}

base::NoDestructor<std::shared_mutex> identifierMu;
base::NoDestructor<std::string> serviceIdentifier;

}  // namespace

base::Context Set(const base::Context& ctx, ContextKey key, std::any value,
                  std::vector<std::pair<ContextKey, std::any>> more) {
  base::Context out = base::WithValue(ctx, KeyAddress(key), std::move(value));
  for (auto& [k, v] : more) out = base::WithValue(out, KeyAddress(k), std::move(v));
  return out;
}

const std::any* Lookup(const base::Context& ctx, ContextKey key) { return ctx.Value(KeyAddress(key)); }

std::string Identifier() {
  std::shared_lock lock(*identifierMu);
  return *serviceIdentifier;
}

Log Log::WithContext(const base::Context& ctx) const {
  // A missing identifier and one that isn't text both end as "map[]", so logging goes on without
  // it. An identifier "abc" gives "map[trace_id:abc]".
  base::Result<std::string> trace = Get<std::string>(ctx, TraceIDKey);
  std::string fields = trace.ok() ? "map[trace_id:" + *trace + "]" : "map[]";
  return Log(entry_.WithField("ctx", fields));
}

const Log& DefaultLog() {
  // The lambda runs once, on the first call, and the language guards that initialisation against
  // concurrent callers.
  static const base::NoDestructor<Log> log([] {
    auto l = std::make_shared<logger::Logger>();
    l->SetLevel(logger::Level::Info);
    return Log(logger::ComponentLogger(l));
  }());
  return *log;
}

std::string HTTPError::Message() const {
  return base::Sprintf("%s %s failed with status %d: %s", Method.empty() ? "request" : Method, URL, StatusCode, Body);
}

// The target acts as a pattern, and its method and URL are ignored. A 404 with the body "no such
// package here" matches a target of 404 and "package", but not one of 500.
bool HTTPError::Is(const base::Error& target) const {
  const HTTPError* t = base::As<HTTPError>(target);
  if (!t) return false;
  if (t->StatusCode != 0 && t->StatusCode != StatusCode) return false;
  return t->Body.empty() || Body.find(t->Body) != std::string::npos;
}

namespace {

// Uses up the response: the body is closed even when reading fails, so a caller can't read it
// again.
base::Result<std::string> ReadBody(const httpclient::ResponsePtr& resp) {
  base::Result<std::string> body = httpclient::ReadAll(*resp->Body);
  resp->Body->Close().IgnoreError();  // read to the end, or the read's error is the answer
  if (!body.ok()) return base::Wrap(body.error(), "failed to read response body");
  return body;
}

}  // namespace

// An HTTPError already inside err wins, and the response isn't touched. Without a response, or
// below 400, err comes back unchanged and the body is left open for the caller. A failed read
// replaces err with the read's error.
base::Partial<std::shared_ptr<const HTTPError>> ParseError(const httpclient::ResponsePtr& resp,
                                                                    const base::Error& err) {
  if (const HTTPError* h = base::As<HTTPError>(err)) {
    // Shares ownership of the error instead of copying it, which requires that the object is
    // already held by a shared_ptr.
    return {std::static_pointer_cast<const HTTPError>(h->shared_from_this()), {}};
  }
  if (!resp || resp->StatusCode < 400) return {nullptr, err};
  base::Result<std::string> body = ReadBody(resp);
  if (!body.ok()) return {nullptr, body.error()};
  std::string method, url;
  if (resp->Request) {
    method = resp->Request->Method;
    url = resp->Request->URL.String();
  }
  return {std::make_shared<HTTPError>(std::move(method), std::move(url), resp->StatusCode, std::move(*body)), {}};
}

Option WithV0CompatMode() {
  return [](Client& c) { c.compatMode_ = 1; };
}
Option WithTimeout(base::Duration d) {
  return [d](Client& c) { c.timeout_ = d; };
}
Option WithTracing() {
  return [](Client& c) { c.traceRequests_ = true; };
}
// Trimming comes after joining, so blanks between the parts stay: "  tool " with "1.0" becomes
// "tool  1.0" with two blanks. An empty name without words gives "", for which Do leaves the
// headers alone.
Option WithIdentifier(std::string_view name, const std::vector<std::string>& words) {
  std::string id(name);
  id += " ";
  id += base::Join(words, " ");
  id = std::string(base::TrimSpace(id));
  return [id](Client& c) { c.identifier_ = id; };
}
Option WithHTTPClient(httpclient::Client client) {
  return [client](Client& c) { c.httpClient_ = client; };
}

std::shared_ptr<Client> New(std::vector<Option> options) {
  auto c = std::make_shared<Client>();
  // Options run in the given order, so the later of two that set the same field wins.
  for (const Option& o : options) o(*c);
  // The timeout is used only for a client made here. One given through WithHTTPClient keeps its
  // own, whatever the order of the options.
  if (!c->httpClient_) {
    httpclient::Client made;
    made.Timeout = c->timeout_;
    c->httpClient_ = made;
  }
  if (c->nofollow_) {
    c->httpClient_->CheckRedirect = [](httpclient::Request&, const std::vector<httpclient::RequestPtr>&) {
      return httpclient::ErrUseLastResponse;
    };
  }
  return c;
}

base::Result<httpclient::ResponsePtr> Client::Do(const httpclient::RequestPtr& in) const {
  httpclient::RequestPtr req = in;
  telemetry::Span span;
  if (traceRequests_) {
    auto [ctx, s] = telemetry::NamedSpan(in->Ctx, in->Method + "_" + in->URL.Host,
                                         telemetry::SpanOptions{.kind = telemetry::SpanKind::Client});
    span = s;
    // The copy takes the span's context, so the Ctx of the caller's request stays as it was.
    req = std::make_shared<httpclient::Request>(*in);
    req->Ctx = ctx;
    // The request carries its span to the service, as an instrumented transport would.
    telemetry::Inject(ctx, [&](std::string_view key, std::string value) { req->Header.Set(key, std::move(value)); });
  }
  // Ends the span on each way out, including a failed send. It is declared after span and so
  // destroyed before it. The span doesn't cover the caller's own reading of a returned body.
  struct EndSpan {
    telemetry::Span& s;
    ~EndSpan() { s.End(); }
  } end{span};
  if (!identifier_.empty()) {
    req->Header.Set("X-Source", identifier_);
    req->Header.Set("User-Agent", identifier_);
  }
  base::Result<httpclient::ResponsePtr> resp = httpClient_->Do(req);
  if (!resp.ok()) return resp.error();
  if (compatMode_ == 1) {
    // With no error passed in, err can only be a failed body read, and h is null below 400. In
    // that case the response goes on to the caller with its body unread.
    auto [h, err] = ParseError(*resp, {});
    if (err) return err;
    if (h) return base::Error(std::const_pointer_cast<HTTPError>(h));
  }
  return resp;
}

// In compatibility mode Do has already turned a status of 400 or more into an error, so the
// response is null here. Otherwise the response accompanies the HTTPError, and also a decoding
// error. Its body is closed in either case.
base::Partial<httpclient::ResponsePtr> Client::DoJSON(const httpclient::RequestPtr& req,
                                                                const Decode& target) const {
  base::Result<httpclient::ResponsePtr> r = Do(req);
  if (!r.ok()) return {nullptr, r.error()};
  httpclient::ResponsePtr resp = *r;
  // A failed close is logged and doesn't change the result.
  auto close = [&] {
    if (base::Error err = resp->Body->Close()) {
      DefaultLog().WithContext(req->Ctx).entry().WithField("error", err).Error("failed to close response body");
    }
  };
  if (resp->StatusCode < 400) {
    base::Error err;
    if (target) {
      base::Result<std::string> body = httpclient::ReadAll(*resp->Body);
      err = body.ok() ? target(*body) : body.error();
    }
    close();
    return {resp, err};
  }
  base::Result<std::string> body = httpclient::ReadAll(*resp->Body);
  close();
  if (!body.ok()) return {nullptr, base::Wrap(body.error(), "failed to read response body")};
  return {resp, base::Error(std::make_shared<HTTPError>(req->Method, req->URL.String(), resp->StatusCode,
                                                        std::move(*body)))};
}

// Works on a copy of RequestURL and keeps its other query parameters. A size of 0 or the default
// 25 is not written, so page 2 at size 25 adds only the page number.
std::string Params::pageURL(int64_t page) const {
  base::URL u = RequestURL ? *RequestURL : base::URL{};
  base::Values q = u.Query();
  q[pageNumberKey] = {std::to_string(page)};
  if (PageSize != 0 && PageSize != kDefaultPageSize) q[pageSizeKey] = {std::to_string(PageSize)};
  u.RawQuery = base::EncodeValues(q);
  return u.String();
}

std::optional<std::string> Params::NextURL(int64_t total) const {
  // With 25 items and a size of 10, page 2 ends at 20 and has a successor, while page 3 reaches 30
  // and has none. A total that exactly fills the page also ends the list.
  if (PageNumber * PageSize >= total) return std::nullopt;
  return pageURL(PageNumber + 1);
}

std::optional<std::string> Params::PreviousURL() const {
  if (PageNumber == 1) return std::nullopt;
  return pageURL(PageNumber - 1);
}

// Numbers of zero or less leave the values untouched, so unset parameters don't overwrite what is
// there.
base::Values& Params::ToValues(base::Values& values) const {
  if (PageNumber > 0) values[pageNumberKey.empty() ? "page" : pageNumberKey] = {std::to_string(PageNumber)};
  if (PageSize > 0) values[pageSizeKey.empty() ? "page_size" : pageSizeKey] = {std::to_string(PageSize)};
  return values;
}

base::URL& Params::ToURL(base::URL& u) const {
  base::Values q = u.Query();
  u.RawQuery = base::EncodeValues(ToValues(q));
  return u;
}

}  // namespace norvak::acctsdk
