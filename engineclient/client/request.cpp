// The request pipeline: building, sending, transport failures and answer errors.
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/client.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {
namespace {

constexpr size_t kErrorBodyLimit = 1 << 20;
constexpr size_t kDrainLimit = 512;

// Whether this process could open the first physical disk, which only an elevated process
// can: on this machine the stand-in for that check is running as root.
bool CanOpenPhysicalDrive() { return ::geteuid() == 0; }

}  // namespace

RequestResult Client::get(const base::Context& ctx, std::string_view path, const Query& query, Headers headers) {
  return sendRequest(ctx, "GET", path, query, nullptr, std::move(headers));
}

RequestResult Client::head(const base::Context& ctx, std::string_view path, const Query& query, Headers headers) {
  return sendRequest(ctx, "HEAD", path, query, nullptr, std::move(headers));
}

RequestResult Client::delete_(const base::Context& ctx, std::string_view path, const Query& query, Headers headers) {
  return sendRequest(ctx, "DELETE", path, query, nullptr, std::move(headers));
}

RequestResult Client::post(const base::Context& ctx, std::string_view path, const Query& query, const Value& obj,
                           Headers headers) {
  auto body = encodeBody(obj, headers);
  if (!body.ok()) return {nullptr, body.error()};
  return sendRequest(ctx, "POST", path, query, *body, std::move(headers));
}

RequestResult Client::postRaw(const base::Context& ctx, std::string_view path, const Query& query,
                              httpclient::Body body, Headers headers) {
  return sendRequest(ctx, "POST", path, query, std::move(body), std::move(headers));
}

RequestResult Client::put(const base::Context& ctx, std::string_view path, const Query& query, const Value& obj,
                          Headers headers) {
  auto body = encodeBody(obj, headers);
  if (!body.ok()) return {nullptr, body.error()};
  return putRaw(ctx, path, query, *body, std::move(headers));
}

RequestResult Client::putRaw(const base::Context& ctx, std::string_view path, const Query& query,
                             httpclient::Body body, Headers headers) {
  if (!body) body = httpclient::StringBody("");
  return sendRequest(ctx, "PUT", path, query, std::move(body), std::move(headers));
}

RequestResult Client::sendRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                  const Query& query, httpclient::Body body, Headers headers) {
  auto req = buildRequest(ctx, method, getAPIPath(ctx, path, query), std::move(body), headers);
  if (!req.ok()) return {nullptr, req.error()};
  auto r = doRequest(*req);
  if (r.err) {
    if (base::Is(r.err, base::ErrCanceled)) return {nullptr, errdefs::Cancelled(r.err)};
    if (base::Is(r.err, base::ErrDeadlineExceeded)) return {nullptr, errdefs::Deadline(r.err)};
    // The older revision puts every other transport failure in the category of status 0.
    if (olderRevision_) return {nullptr, errdefs::FromStatusCode(r.err, 0)};
    return {nullptr, r.err};
  }
  return {r.resp, checkResponseErr(r.resp)};
}

base::Result<httpclient::RequestPtr> Client::buildRequest(const base::Context& ctx, std::string_view method,
                                                          std::string_view path, httpclient::Body body,
                                                          const Headers& headers) {
  const bool has_body = body != nullptr;
  auto req = httpclient::NewRequestWithContext(ctx, method, path, std::move(body));
  if (!req.ok()) return req.error();
  addHeaders(**req, headers);
  (*req)->URL.Scheme = scheme_;
  (*req)->URL.Host = addr_;
  if (proto_ == "unix" || proto_ == "npipe") (*req)->Host = std::string(DummyHost);
  if (has_body && !(*req)->Header.Has("Content-Type")) (*req)->Header.Set("Content-Type", "text/plain");
  return req;
}

void Client::addHeaders(httpclient::Request& req, const Headers& headers) const {
  const bool old_api = api::types::versions::LessThan(ClientVersion(), "1.25");
  for (const auto& [key, value] : customHTTPHeaders_) {
    // Engines before 1.25 reject a caller-chosen User-Agent.
    if (old_api && base::CanonicalHeaderKey(key) == "User-Agent") continue;
    req.Header.Set(key, value);
  }
  for (const auto& [key, values] : headers.entries()) {
    req.Header.Del(key);
    for (const auto& v : values) req.Header.Add(key, v);
  }
  if (userAgent_) {
    if (userAgent_->empty()) {
      req.Header.Del("User-Agent");
    } else {
      req.Header.Set("User-Agent", *userAgent_);
    }
  }
}

RequestResult Client::doRequest(const httpclient::RequestPtr& req) {
  auto resp = client_->Do(req);
  if (resp.ok()) return {*resp, {}};
  base::Error err = resp.error();
  const std::string text = err.Message();

  // The older revision counts only a refused or timed-out connection as a failed one.
  auto failed = [this](base::Error e) { return olderRevision_ ? e : errConnectionFailed(std::move(e)); };
  if (scheme_ != "https" && base::Contains(text, "malformed HTTP response")) {
    return {nullptr, failed(base::Error::New(text + ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?"))};
  }
  if (scheme_ == "https" && base::Contains(text, "bad certificate")) {
    return {nullptr, failed(base::Wrap(err, "the server probably has client authentication (--tlsverify) enabled; "
                                            "check your TLS client certification settings"))};
  }
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return {nullptr, err};
  if (base::As<httpclient::URLError>(err) != nullptr && base::ErrnoOf(err) == EACCES) {
    return {nullptr, failed(base::Wrap(
                         err, base::Sprintf("permission denied while trying to connect to the Norvak daemon socket at %v",
                                            host_)))};
  }
  if (httpclient::IsTimeout(err) || base::Contains(text, "connection refused") || base::Contains(text, "dial unix")) {
    return {nullptr, connectionFailed(host_)};
  }
  if (base::Contains(text, "open //./pipe/norvak_engine")) {
    err = CanOpenPhysicalDrive()
              ? base::Wrap(err, "this error may indicate that the norvak daemon is not running")
              : base::Wrap(err,
                           "in the default daemon configuration on Windows, the norvak client must be run with "
                           "elevated privileges to connect");
  }
  return {nullptr, failed(base::Wrap(err, "error during connect"))};
}

base::Error Client::checkResponseErr(const httpclient::ResponsePtr& resp) const {
  if (!resp || (resp->StatusCode >= 200 && resp->StatusCode < 400)) return {};
  const int code = resp->StatusCode;
  auto build = [&]() -> base::Error {
    std::string req_url = resp->Request ? resp->Request->URL.String() : "";
    std::string status = resp->Status.empty() || olderRevision_ ? httpclient::StatusText(code) : resp->Status;
    std::string body;
    if (resp->Body) {
      auto read = httpclient::ReadAtMost(*resp->Body, kErrorBodyLimit);
      if (!read.ok()) return read.error();
      body = std::move(*read);
      if (body.size() >= kErrorBodyLimit) {
        if (!req_url.empty() || olderRevision_) {
          return base::Errorf(
              "request returned %s with a message (> %d bytes) for API route and version %s, check if the server "
              "supports the requested API version",
              status, kErrorBodyLimit, req_url);
        }
        return base::Errorf(
            "request returned %s with a message (> %d bytes); check if the server supports the requested API "
            "version",
            status, kErrorBodyLimit);
      }
    }
    if (body.empty()) {
      if (!req_url.empty() || olderRevision_) {
        return base::Errorf(
            "request returned %s for API route and version %s, check if the server supports the requested API "
            "version",
            status, req_url);
      }
      return base::Errorf("request returned %s; check if the server supports the requested API version", status);
    }
    std::string message;
    std::string version = ClientVersion();
    if (resp->Header.Get("Content-Type") == "application/json" &&
        (version.empty() || api::types::versions::GreaterThan(version, "1.23"))) {
      api::types::ErrorResponse er;
      if (auto err = base::json::Unmarshal(body, er)) return base::Wrap(err, "Error reading JSON");
      if (er.Message.empty() && !olderRevision_) {
        return base::Errorf("API returned a %d (%s) but provided no error-message", code,
                            httpclient::StatusText(code));
      }
      message = std::string(base::TrimSpace(er.Message));
    } else {
      message = std::string(base::TrimSpace(body));
    }
    return base::Wrap(base::Error::New(message), "Error response from daemon");
  };
  return errdefs::FromStatusCode(build(), code);
}

base::Result<std::string> encodeData(const Value& obj) {
  if (obj.empty()) return std::string();
  auto text = obj.Marshal();
  if (!text.ok()) return text.error();
  text->push_back('\n');
  return text;
}

base::Result<httpclient::Body> encodeBody(const Value& obj, Headers& headers) {
  if (obj.empty()) return httpclient::Body();
  auto data = encodeData(obj);
  if (!data.ok()) return data.error();
  headers.Set("Content-Type", "application/json");
  return httpclient::StringBody(std::move(*data));
}

void ensureReaderClosed(const httpclient::ResponsePtr& resp) {
  if (!resp || !resp->Body) return;
  httpclient::ReadAtMost(*resp->Body, kDrainLimit).IgnoreError();
  resp->Body->Close().IgnoreError();
}

}  // namespace norvak::engineclient::client
