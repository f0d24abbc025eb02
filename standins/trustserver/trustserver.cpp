#include "standins/trustserver/trustserver.h"

#include "base/strings.h"
#include "common/pkg/httpclient/tls.h"

namespace norvak::standins::trustserver {

base::Result<std::unique_ptr<Server>> Server::Start(std::string user, std::string password) {
  std::unique_ptr<Server> s(new Server());
  s->user_ = std::move(user);
  s->password_ = std::move(password);
  base::Result<httpclient::httptest::TestCert> ca = httpclient::httptest::MakeCert("Trust Test CA");
  if (!ca.ok()) return ca.error();
  base::Result<httpclient::httptest::TestCert> cert = httpclient::httptest::MakeCert("127.0.0.1", &*ca);
  if (!cert.ok()) return cert.error();
  s->ca_ = ca->CertPEM;
  auto tls = std::make_shared<httpclient::TLSConfig>();
  auto pair = httpclient::X509KeyPair(cert->CertPEM, cert->KeyPEM);
  if (!pair.ok()) return pair.error();
  tls->Certificates.push_back(*pair);
  // The handler keeps the plain pointer, which stays valid when the unique_ptr is moved out to the
  // caller, as the object itself does not move.
  const Server* raw = s.get();
  auto http = httpclient::httptest::Server::Start(
      [raw](const httpclient::httptest::RecordedRequest& r) { return raw->Handle(r); }, {.tls = tls});
  if (!http.ok()) return http.error();
  s->server_ = std::move(*http);
  return s;
}

httpclient::httptest::Reply Server::Handle(const httpclient::httptest::RecordedRequest& r) const {
  std::string path = r.Target.substr(0, r.Target.find('?'));
  const std::string challenge = "Bearer realm=\"" + URL() + "/token\",service=\"trust\"";
  // This must come before the bearer check, because a client asking for a token has none yet.
  if (path == "/token") {
    // The whole header is compared: user "u" and password "p" want "Basic dTpw".
    const std::string want = "Basic " + base::Base64Encode(user_ + ":" + password_);
    if (r.Header.Get("Authorization") != want) return {401, {}, "{}"};
    return {200, {{"Content-Type", "application/json"}}, std::string(R"({"token":")") + kToken + R"(","expires_in":300})"};
  }
  if (r.Header.Get("Authorization") != std::string("Bearer ") + kToken) {
    return {401, {{"WWW-Authenticate", challenge}}, R"({"errors":[{"code":"UNAUTHORIZED"}]})"};
  }
  return {200, {{"Content-Type", "application/json"}}, "{}"};
}

}  // namespace norvak::standins::trustserver
