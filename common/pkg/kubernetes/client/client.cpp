/*
 * Talks to a Kubernetes API server in JSON and turns its refusals into errors that can be told
 * apart by reason. New checks the configuration once and fixes the address and TLS settings. The
 * resource calls build an escaped path and go through Do, which adds the credentials, limits the
 * answer's size and maps a status outside 2xx to a StatusError. These calls share one transport,
 * whereas DialServer opens a separate connection with the same TLS settings and leaves the
 * requests on it to its caller. The label and quantity checks need no server.
 */
#include "common/pkg/kubernetes/client/client.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/json_any.h"
#include "base/json_path.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpclient/conn.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/conn.h"

namespace norvak::kubernetes::client {

namespace {

using base::json::At;
using base::json::TextAt;

using base::json::Any;

// An answer larger than this is no object or list of a namespace this client reads.
constexpr size_t kMaxAnswer = 16 << 20;

// Carries the whole StatusError inside a base::Error, so that AsStatusError can find it by type
// and callers need not search the message text.
class statusErrorImpl final : public base::ErrorImpl {
 public:
  explicit statusErrorImpl(StatusError s) : status(std::move(s)) {}
  std::string Message() const override { return status.Message; }
  StatusError status;
};

// Anything but an object gives an empty map, and members that are not strings are dropped without
// an error.
std::map<std::string, std::string> textMap(const Any& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, val] : v.items()) {
    if (val.is_string()) out[k] = val.get<std::string>();
  }
  return out;
}

// A label value: at most 63 characters, alphanumerics at both ends, '-', '_', '.' inside.
bool validLabelValue(const std::string& v) {
  // The outer group is optional, so an empty value passes; validLabelKey has to rule out an empty
  // name itself.
  static const RE2 re("^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$");
  return v.size() <= 63 && RE2::FullMatch(v, re);
}

// A label key: an optional DNS subdomain prefix and "/", then a name as a value but not empty.
bool validLabelKey(const std::string& k) {
  static const RE2 prefix("^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$");
  std::string name = k;
  // The split is at the first slash: "example.com/app" gives the prefix "example.com" and the name
  // "app". In "a/b/c" the name becomes "b/c", which the value pattern refuses, and "/app" fails on
  // its empty prefix.
  if (auto slash = k.find('/'); slash != std::string::npos) {
    const std::string p = k.substr(0, slash);
    if (p.empty() || p.size() > 253 || !RE2::FullMatch(p, prefix)) return false;
    name = k.substr(slash + 1);
  }
  return !name.empty() && validLabelValue(name);
}

// Namespace and name are escaped, so a slash in them cannot add a path segment; group and resource
// go in as they are. The namespace "dev" and the deployment "web" give
// "/apis/apps/v1/namespaces/dev/deployments/web". An empty name gives the path of the whole
// collection, so a call meant for one object needs its name.
std::string path(const char* group, const std::string& ns, const char* resource, const std::string& name = "") {
  std::string p = std::string(group) + "/namespaces/" + base::PathEscape(ns) + "/" + resource;
  if (!name.empty()) p += "/" + base::PathEscape(name);
  return p;
}

}  // namespace

base::Error NewStatusError(int code, const std::string& body) {
  StatusError s;
  s.Code = code;
  // Parsing without exceptions yields a discarded value for bad text, which is no object, so a
  // plain-text answer, say from a proxy, skips the Status branch.
  Any doc = Any::parse(body, nullptr, false);
  if (doc.is_object() && doc.value("kind", Any("")) == "Status") {
    s.Reason = TextAt(doc, {"reason"});
    s.Message = TextAt(doc, {"message"});
  }
  // Runs after the Status was read, so a Status without a message is covered too: code 502 with
  // the body "bad gateway" and a line break gives "the server answered 502: bad gateway".
  if (s.Message.empty()) s.Message = base::Sprintf("the server answered %d: %s", code, std::string(base::TrimSpace(body)));
  // Lets IsNotFound recognise a 404 whose body names no reason. No other code gets a reason this
  // way.
  if (s.Reason.empty() && code == 404) s.Reason = "NotFound";
  return base::Error(std::make_shared<statusErrorImpl>(std::move(s)));
}

std::optional<StatusError> AsStatusError(const base::Error& err) {
  if (auto* d = base::As<statusErrorImpl>(err)) return d->status;
  return std::nullopt;
}

bool IsNotFound(const base::Error& err) {
  auto s = AsStatusError(err);
  return s && s->Reason == "NotFound";
}

bool IsAlreadyExists(const base::Error& err) {
  auto s = AsStatusError(err);
  return s && s->Reason == "AlreadyExists";
}

// The map's order makes the text the same for equal labels, and the first invalid entry ends the
// work. No labels give an empty text, which ListPods takes as no filter at all.
base::Result<std::string> SelectorFromLabels(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> terms;
  for (const auto& [k, v] : labels) {
    if (!validLabelKey(k)) return base::Errorf("invalid label key %q", k);
    if (!validLabelValue(v)) return base::Errorf("invalid label value: %q", v);
    terms.push_back(k + "=" + v);
  }
  return base::Join(terms, ",");
}

// Works in two stages. The loose form splits number from suffix, "1.5Gi" into "1.5" and "Gi",
// "1e3" into "1" and "e3"; a text such as "5X" fails there. The strict patterns then refuse what
// the loose one let through, such as "1.2.3" for its number or "5m3" for its suffix.
base::Error ParseQuantity(const std::string& text) {
  static const RE2 form("^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$");
  static const RE2 suffix("^(|[numkMGTPE]|[KMGTPE]i|[eE][-+]?[0-9]+)$");
  static const RE2 number("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$");
  std::string num, suf;
  if (!RE2::FullMatch(text, form, &num, &suf)) {
    return base::Error::New("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  }
  if (!RE2::FullMatch(num, number) || !RE2::FullMatch(suf, suffix)) return base::Error::New("unable to parse quantity's suffix");
  return {};
}

Pod PodFromJSON(const Any& o) {
  Pod p;
  p.Name = TextAt(o, {"metadata", "name"});
  p.Namespace = TextAt(o, {"metadata", "namespace"});
  p.Phase = TextAt(o, {"status", "phase"});
  p.Labels = textMap(At(o, {"metadata", "labels"}));
  p.Annotations = textMap(At(o, {"metadata", "annotations"}));
  const Any& cs = At(o, {"spec", "containers"});
  // Each array element adds one entry, which keeps the order of the spec. Init containers have a
  // list of their own in a pod's spec and do not appear here.
  if (cs.is_array()) {
    for (const auto& c : cs) p.Containers.push_back(TextAt(c, {"name"}));
  }
  return p;
}

base::Result<std::shared_ptr<Client>> Client::New(const RESTConfig& config) {
  auto u = base::ParseURL(config.Host);
  if (!u.ok()) return u.error();
  if (u->Scheme != "https" && u->Scheme != "http") return base::Errorf("host must be a URL or a host:port pair: %q", config.Host);
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<Client> c(new Client());
  c->config_ = config;
  c->scheme_ = u->Scheme;
  c->serverName_ = u->Hostname();
  c->hostPort_ = u->Port().empty() ? u->Hostname() + (u->Scheme == "https" ? ":443" : ":80") : u->Host;
  c->transport_ = std::make_shared<httpclient::Transport>();
  if (c->scheme_ == "https") {
    // Set for every https client, even when no TLS option is given, because DialServer
    // dereferences it.
    auto tls = std::make_shared<httpclient::TLSConfig>();
    tls->InsecureSkipVerify = config.Insecure;
    if (!config.CAData.empty()) {
      tls->RootCAs = std::make_shared<httpclient::CertPool>();
      if (!tls->RootCAs->AppendCertsFromPEM(config.CAData)) return base::Error::New("unable to load root certificates: no certificate in the CA data");
    }
    // One half is enough to try loading the pair, so a certificate without its key is not silently
    // ignored.
    if (!config.CertData.empty() || !config.KeyData.empty()) {
      auto pair = httpclient::X509KeyPair(config.CertData, config.KeyData);
      if (!pair.ok()) return pair.error();
      tls->Certificates.push_back(*pair);
    }
    c->transport_->TLSClientConfig = tls;
  }
  if (!config.ProxyURL.empty()) {
    auto p = base::ParseURL(config.ProxyURL);
    if (!p.ok()) return p.error();
    c->transport_->Proxy = httpclient::ProxyURL(*p);
  }
  return c;
}

// Do makes a new httpclient::Client for each call, but the connections belong to the shared
// transport, so the idle ones are closed here.
Client::~Client() {
  if (transport_) transport_->CloseIdleConnections();
}

// A bearer token wins over a user name and password, so at most one Authorization header results.
// Do sets it itself; a caller of DialServer has to send it.
std::vector<std::pair<std::string, std::string>> Client::AuthHeaders() const {
  if (!config_.BearerToken.empty()) return {{"Authorization", "Bearer " + config_.BearerToken}};
  if (!config_.Username.empty() || !config_.Password.empty()) {
    return {{"Authorization", "Basic " + base::Base64Encode(config_.Username + ":" + config_.Password)}};
  }
  return {};
}

base::Result<Any> Client::Do(const base::Context& ctx, const std::string& method, const std::string& p, const Any* body) {
  auto req = httpclient::NewRequestWithContext(ctx, method, scheme_ + "://" + hostPort_ + p,
                                               httpclient::StringBody(body ? body->dump() : ""));
  if (!req.ok()) return req.error();
  (*req)->Header.Set("Accept", "application/json");
  if (body) (*req)->Header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : AuthHeaders()) (*req)->Header.Set(k, v);
  httpclient::Client client;
  client.Transport = transport_;
  auto resp = client.Do(*req);
  if (!resp.ok()) return resp.error();
  // The body is read before the status is checked, because a refusal's text is needed for its
  // StatusError. The limit of 16 << 20, or 16,777,216 bytes, thus applies to refusals too.
  auto text = httpclient::ReadAtMost(*(*resp)->Body, kMaxAnswer);
  (*resp)->Body->Close().IgnoreError();  // read whole or failed; nothing is left to tell
  if (!text.ok()) return text.error();
  const int code = (*resp)->StatusCode;
  if (code < 200 || code > 299) return NewStatusError(code, *text);
  Any doc = Any::parse(*text, nullptr, false);
  // An empty 2xx answer is no JSON either and fails here.
  if (doc.is_discarded()) return base::Errorf("the answer to %s %s is not JSON", method, p);
  return doc;
}

base::Result<std::unique_ptr<netconn::Conn>> Client::DialServer(const base::Context& ctx) {
  auto raw = platform::DialTCP(ctx, hostPort_);
  if (!raw.ok()) return raw.error();
  auto conn = httpclient::NewSocketConn(std::move(*raw));
  if (scheme_ != "https") return conn;
  return httpclient::ClientHandshake(ctx, std::move(conn), *transport_->TLSClientConfig, serverName_);
}

base::Result<Any> Client::GetDeployment(const base::Context& ctx, const std::string& ns, const std::string& name) {
  return Do(ctx, "GET", path("/apis/apps/v1", ns, "deployments", name));
}

base::Result<Any> Client::CreateDeployment(const base::Context& ctx, const std::string& ns, const Any& d) {
  return Do(ctx, "POST", path("/apis/apps/v1", ns, "deployments"), &d);
}

// Deleting something already gone returns an error for which IsNotFound holds; a caller that
// accepts this must test for it.
base::Error Client::DeleteDeployment(const base::Context& ctx, const std::string& ns, const std::string& name) {
  auto r = Do(ctx, "DELETE", path("/apis/apps/v1", ns, "deployments", name));
  return r.ok() ? base::Error() : r.error();
}

base::Result<Any> Client::CreateConfigMap(const base::Context& ctx, const std::string& ns, const Any& cm) {
  return Do(ctx, "POST", path("/api/v1", ns, "configmaps"), &cm);
}

base::Result<Any> Client::UpdateConfigMap(const base::Context& ctx, const std::string& ns, const Any& cm) {
  // The name comes from the object itself, so the path and the body cannot name different
  // ConfigMaps.
  return Do(ctx, "PUT", path("/api/v1", ns, "configmaps", TextAt(cm, {"metadata", "name"})), &cm);
}

base::Error Client::DeleteConfigMap(const base::Context& ctx, const std::string& ns, const std::string& name) {
  auto r = Do(ctx, "DELETE", path("/api/v1", ns, "configmaps", name));
  return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<Pod>> Client::ListPods(const base::Context& ctx, const std::string& ns, const std::string& selector) {
  std::string p = path("/api/v1", ns, "pods");
  if (!selector.empty()) p += "?labelSelector=" + base::QueryEscape(selector);
  auto list = Do(ctx, "GET", p);
  if (!list.ok()) return list.error();
  const Any& items = At(*list, {"items"});
  // A namespace without pods answers with an empty array and gives an empty result; only an answer
  // without such an array is an error.
  if (!items.is_array()) return base::Error::New("the pod list has no items");
  std::vector<Pod> out;
  for (const auto& item : items) out.push_back(PodFromJSON(item));
  return out;
}

}  // namespace norvak::kubernetes::client
