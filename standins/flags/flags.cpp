#include "standins/flags/flags.h"

#include "base/json_any.h"
#include "common/pkg/httpclient/tls.h"

namespace norvak::standins::flags {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

base::Result<std::unique_ptr<Server>> Server::Start(std::string token) {
  std::unique_ptr<Server> s(new Server());
  s->token_ = std::move(token);
  auto ca = httpclient::httptest::MakeCert("Flags Test CA");
  if (!ca.ok()) return ca.error();
  auto cert = httpclient::httptest::MakeCert("127.0.0.1", &*ca);
  if (!cert.ok()) return cert.error();
  s->ca_ = ca->CertPEM;
  auto tls = std::make_shared<httpclient::TLSConfig>();
  auto pair = httpclient::X509KeyPair(cert->CertPEM, cert->KeyPEM);
  if (!pair.ok()) return pair.error();
  tls->Certificates.push_back(*pair);
  Server* raw = s.get();
  auto http = httpclient::httptest::Server::Start([raw](const RecordedRequest& r) { return raw->Handle(r); }, {.tls = tls});
  if (!http.ok()) return http.error();
  s->server_ = std::move(*http);
  return s;
}

std::vector<RecordedRequest> Server::Fetches() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.Target == kPath) out.push_back(r);
  }
  return out;
}

void Server::SetToggles(std::vector<Toggle> toggles) {
  std::lock_guard g(mu_);
  toggles_ = std::move(toggles);
}

void Server::FailNext(int status, int count, std::string body) {
  std::lock_guard g(mu_);
  failStatus_ = status;
  failCount_ = count;
  failBody_ = std::move(body);
}

Reply Server::Handle(const RecordedRequest& r) {
  if (r.Target != kPath) return {404, {}, "404 page not found\n"};
  if (r.Method != "POST") return {405, {}, ""};
  std::lock_guard g(mu_);
  if (r.Header.Get("Authorization") != token_) return {401, {{"Content-Type", "application/json"}}, R"({"message":"unauthorized"})"};
  auto body = base::json::Any::parse(r.Body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("context") || !body["context"].is_object()) {
    return {400, {{"Content-Type", "application/json"}}, R"({"message":"no context"})"};
  }
  if (failCount_ > 0) {
    --failCount_;
    return {failStatus_, {{"Content-Type", "application/json"}}, failBody_};
  }
  base::json::Any toggles = base::json::Any::array();
  for (const auto& t : toggles_) {
    toggles.push_back({{"name", t.Name},
                       {"enabled", t.Enabled},
                       {"variant", {{"name", t.Variant.empty() ? "disabled" : t.Variant}, {"enabled", !t.Variant.empty()}}},
                       {"impressionData", false}});
  }
  return {200, {{"Content-Type", "application/json"}}, base::json::Any{{"toggles", toggles}}.dump()};
}

}  // namespace norvak::standins::flags
