// The few calls of the cluster's API the manager makes, over TLS with the kubeconfig's client
// certificate, trusting only the cluster CA.
#include "base/format.h"
#include "base/json_any.h"
#include "base/json_path.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/tls.h"
#include "common/pkg/httpstatus/httpstatus.h"

namespace norvak::corehost::kubernetes {

namespace {

using base::json::At;
using base::json::TextAt;

// 4 << 20 is 4,194,304 bytes (4 MiB), the limit get passes to ReadAtMost for one answer body.
constexpr size_t kMaxAnswer = 4 << 20;

// The member at path through nested objects; null when any step is missing or of another kind.
class restClient final : public KubeClient {
 public:
  restClient(std::string host, std::shared_ptr<httpclient::Transport> transport)
      : host(std::move(host)), transport(std::move(transport)) {}
  // The transport outlives each request's Client, so the connections it keeps open for reuse are
  // closed here.
  ~restClient() override { transport->CloseIdleConnections(); }

  // A lease nobody has written yet is a normal state, so 404 becomes found = false rather than an
  // error. A lease without a string renewTime is found with time 0. Any other status than 200 or
  // 404 fails with the body's text.
  base::Result<Lease> GetLease(const base::Context& ctx, const std::string& ns, const std::string& name) override {
    auto got = get(ctx, base::Sprintf("/apis/coordination.k8s.io/v1/namespaces/%s/leases/%s", ns, name));
    if (!got.ok()) return got.error();
    if (got->first == 404) return Lease{false, 0};
    if (got->first != 200) return httpstatus::NewHTTPError(got->first, got->second);
    auto doc = base::json::Any::parse(got->second, nullptr, false);
    // Covers a body that did not parse as well as valid JSON of another kind.
    if (!doc.is_object()) return base::Error::New("the lease answer is not a JSON object");
    Lease l{true, 0};
    const auto& renew = At(doc, {"spec", "renewTime"});
    if (renew.is_string()) {
      auto t = base::ParseRFC3339(renew.get<std::string>());
      if (!t.ok()) return base::Errorf("lease renew time: %w", t.error());
      // Nanoseconds to microseconds: 1,500,000 ns gives 1500.
      l.renewTimeMicros = base::UnixNano(*t) / 1000;
    }
    return l;
  }

  // Unlike GetLease, a 404 is an error here. An empty items array gives an empty list, not a
  // failure.
  base::Result<std::vector<Node>> ListNodes(const base::Context& ctx) override {
    auto got = get(ctx, "/api/v1/nodes");
    if (!got.ok()) return got.error();
    if (got->first != 200) return httpstatus::NewHTTPError(got->first, got->second);
    auto doc = base::json::Any::parse(got->second, nullptr, false);
    const auto& items = At(doc, {"items"});
    if (!items.is_array()) return base::Error::New("the node list is not a JSON list");
    std::vector<Node> out;
    for (const auto& item : items) {
      Node n;
      n.Name = TextAt(item, {"metadata", "name"});
      const auto& conds = At(item, {"status", "conditions"});
      // A node without a conditions array is still listed, with Conditions left empty.
      if (conds.is_array()) {
        for (const auto& c : conds) n.Conditions.push_back({TextAt(c, {"type"}), TextAt(c, {"status"}), TextAt(c, {"message"})});
      }
      out.push_back(std::move(n));
    }
    return out;
  }

 private:
  // Returns whatever status the server sent as a success; only transport and read failures are
  // errors. Callers must check the code before using the body.
  base::Result<std::pair<int, std::string>> get(const base::Context& ctx, const std::string& path) {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", host + path, httpclient::StringBody(""));
    if (!req.ok()) return req.error();
    (*req)->Header.Set("Accept", "application/json");
    httpclient::Client client;
    // The Client is made anew for each call, but the shared transport carries the TLS setup and
    // lets connections be reused.
    client.Transport = transport;
    client.Timeout = std::chrono::seconds(30);
    auto resp = client.Do(*req);
    if (!resp.ok()) return resp.error();
    auto body = httpclient::ReadAtMost(*(*resp)->Body, kMaxAnswer);
    (*resp)->Body->Close().IgnoreError();
    // Looked at only after Close, so the body is closed on a failed read too.
    if (!body.ok()) return body.error();
    return std::pair{(*resp)->StatusCode, std::move(*body)};
  }

  std::string host;
  std::shared_ptr<httpclient::Transport> transport;
};

}  // namespace

// The returned function contacts no server: it fails only on a certificate and key that do not
// load or on CA data without a certificate. A refused client certificate shows up at the first
// request.
KubeClientFactory NewRESTClientFactory() {
  return [](const kubernetesconfig::RESTConfig& rest) -> base::Result<std::shared_ptr<KubeClient>> {
    auto pair = httpclient::X509KeyPair(rest.CertData, rest.KeyData);
    if (!pair.ok()) return pair.error();
    auto tls = std::make_shared<httpclient::TLSConfig>();
    tls->Certificates.push_back(*pair);
    // A fresh pool holding just the cluster CA takes the place of the system's roots.
    tls->RootCAs = std::make_shared<httpclient::CertPool>();
    if (!tls->RootCAs->AppendCertsFromPEM(rest.CAData)) return base::Error::New("no cluster CA certificate");
    auto transport = std::make_shared<httpclient::Transport>();
    transport->TLSClientConfig = tls;
    return std::shared_ptr<KubeClient>(std::make_shared<restClient>(rest.Host, std::move(transport)));
  };
}

}  // namespace norvak::corehost::kubernetes
