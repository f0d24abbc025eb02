#include "standins/accountsettings/accountsettings.h"

#include <openssl/sha.h>

#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"

namespace norvak::standins::accountsettings {

namespace {

using base::json::Any;

struct complianceAnswer {
  Any data;
  std::string digest;
  std::string reporting_url;
  std::string version_tag;
};
BOOST_DESCRIBE_STRUCT(complianceAnswer, (), (data, digest, reporting_url, version_tag))

struct settingsAnswer {
  Any data;
  std::string version_tag;
};
BOOST_DESCRIBE_STRUCT(settingsAnswer, (), (data, version_tag))

struct errorAnswer {
  Any errinfo = Any::object();
  std::string message;
};
BOOST_DESCRIBE_STRUCT(errorAnswer, (), (errinfo, message))

constexpr std::string_view kPrefix = "/v2/account-settings/";

httpclient::httptest::Reply JSON(int status, const std::string& body) {
  return {status, {{"Content-Type", "application/json"}}, body};
}

template <typename T>
std::string Text(const T& v) {
  base::Result<std::string> s = base::json::Marshal(v);
  return s.ok() ? *s : "null";
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(httpclient::httptest::Options options) {
  std::unique_ptr<Server> s(new Server());
  Server* raw = s.get();
  base::Result<std::unique_ptr<httpclient::httptest::Server>> http = httpclient::httptest::Server::Start(
      [raw](const httpclient::httptest::RecordedRequest& r) { return raw->Handle(r); }, std::move(options));
  if (!http.ok()) return http.error();
  s->server_ = std::move(*http);
  return s;
}

std::string Server::Digest(const std::string& data) {
  std::string compact = Text(Any::parse(data));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(compact.data()), compact.size(), d);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof(d)));
}

void Server::SetSettings(std::string data, std::string compliance_tag, std::string settings_tag) {
  std::lock_guard lock(mu_);
  data_ = std::move(data);
  complianceTag_ = std::move(compliance_tag);
  settingsTag_ = std::move(settings_tag);
}

void Server::SetDigest(std::string digest) {
  std::lock_guard lock(mu_);
  digest_ = std::move(digest);
}

void Server::Clear() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

void Server::Set(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[{std::move(method), std::move(path)}] = std::move(answer);
}

httpclient::httptest::Reply Server::Handle(const httpclient::httptest::RecordedRequest& r) {
  std::string path = r.Target.substr(0, r.Target.find('?'));
  std::lock_guard lock(mu_);
  if (auto it = answers_.find({r.Method, path}); it != answers_.end()) {
    httpclient::httptest::Reply reply{it->second.Status, {}, it->second.Body};
    if (!it->second.ContentType.empty()) reply.Headers.push_back({"Content-Type", it->second.ContentType});
    return reply;
  }
  // Served under any path prefix, as behind a gateway.
  size_t at = path.find(kPrefix);
  if (at == std::string::npos) return JSON(404, Text(errorAnswer{Any::object(), "not found"}));
  path = path.substr(at);
  if (r.Header.Get("Authorization").empty()) return JSON(401, Text(errorAnswer{Any::object(), "unauthorized"}));
  if (r.Method == "GET" && base::HasPrefix(path, "/v2/account-settings/compliance/fetch/")) {
    return JSON(200, Text(complianceAnswer{Any::parse(data_), digest_.empty() ? Digest(data_) : digest_, kReportingURL, complianceTag_}));
  }
  if (r.Method == "GET" && base::HasPrefix(path, "/v2/account-settings/settings/")) {
    return JSON(200, Text(settingsAnswer{Any::parse(data_), settingsTag_}));
  }
  if (r.Method == "PUT" && path == "/v2/account-settings/compliance/report") return JSON(200, "{}");
  return JSON(404, Text(errorAnswer{Any::object(), "not found"}));
}

}  // namespace norvak::standins::accountsettings
