/*
 * Gathers what a trust client needs for one repository. GetNotaryRepository picks the server,
 * prepares TLS from the server's certificate folder, pings the server for its authentication
 * challenges and then builds the transport that answers them. The ping and the token requests use
 * a transport without the authorizer, since the authorizer depends on what they return.
 * Passphrases come from environment values captured when the retriever is made, and otherwise from
 * the prompt.
 */
#include "registry/trust/trust.h"

#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "registry/client/auth/challenge/challenge.h"
#include "registry/client/transport/transport.h"

namespace norvak::registry::trust {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("trust");
  return log;
}

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// TLS 1.2 at least, with the four ECDHE AES-GCM suites in this order.
constexpr uint16_t kTLS12 = 0x0303;
const std::vector<uint16_t> kCipherSuites = {0xc02c, 0xc030, 0xc02b, 0xc02f};

}  // namespace

std::string GetTrustDirectory(const std::string& config_dir) { return paths::Join(config_dir, "trust"); }

base::Result<std::string> certificateDirectory(const std::string& config_dir, std::string_view server) {
  base::Result<base::URL> u = base::ParseURL(server);
  if (!u.ok()) return u.error();
  return paths::Join(paths::Join(config_dir, "tls"), u->Host);
}

base::Result<std::string> Server(const service::IndexInfo& index) {
  // The variable wins over the index, even the official one.
  if (std::string s = Env("NORVAK_CONTENT_TRUST_SERVER"); !s.empty()) {
    base::Result<base::URL> u = base::ParseURL(s);
    if (!u.ok() || base::ToLower(u->Scheme) != "https") {
      return base::Errorf("valid https URL required for trust server, got %s", s);
    }
    return s;
  }
  if (index.Official) return std::string(kOfficialTrustServer);
  return "https://" + index.Name;
}

PassphraseRetriever GetPassphraseRetriever(PassphraseRetriever prompt) {
  const std::string root = Env("NORVAK_CONTENT_TRUST_ROOT_PASSPHRASE");
  const std::string repository = Env("NORVAK_CONTENT_TRUST_REPOSITORY_PASSPHRASE");
  // Snapshot and targets keys share the repository passphrase; "default" holds it for roles not
  // listed here.
  std::map<std::string, std::string> env = {
      {"root", root}, {"snapshot", repository}, {"targets", repository}, {"default", repository}};
  return [env, prompt](const std::string& key_name, const std::string& alias, bool create_new,
                       int attempts) -> base::Result<Passphrase> {
    // A wrong passphrase from the environment comes again, with give-up from the second try.
    if (auto it = env.find(alias); it != env.end() && !it->second.empty()) return Passphrase{it->second, attempts > 1};
    // Reached for a role without a value of its own, such as "delegation". Root is left out, so a
    // root key is never answered with the repository passphrase.
    if (alias != "root" && !env.at("default").empty()) return Passphrase{env.at("default"), attempts > 1};
    // An empty prompt function is allowed; the key then fails with an error instead of a call to
    // nothing.
    if (!prompt) return base::Error::New("no passphrase for the " + alias + " key");
    return prompt(key_name, alias == "root" ? "root" : "repository", create_new, attempts);
  };
}

base::Result<Repository> GetNotaryRepository(const NotaryOptions& opts, const service::RepositoryInfo& repo,
                                             const AuthConfig& auth, const std::vector<std::string>& actions) {
  base::Result<std::string> server = Server(repo.Index);
  if (!server.ok()) return server.error();

  auto tls = std::make_shared<httpclient::TLSConfig>();
  tls->MinVersion = kTLS12;
  tls->CipherSuites = kCipherSuites;
  // An index marked as not secure also turns off certificate checks for its trust server.
  tls->InsecureSkipVerify = !repo.Index.Secure;
  // The folder follows the server chosen above, not the index's name, so an overridden server has
  // its own certificates.
  base::Result<std::string> certs = certificateDirectory(opts.ConfigDir, *server);
  if (!certs.ok()) return certs.error();
  Log().Debugf("reading certificate directory: %s", *certs);
  NORVAK_RETURN_IF_ERROR(service::ReadCertsDirectory(*tls, *certs));

  auto base_transport = std::make_shared<httpclient::Transport>();
  base_transport->Proxy = httpclient::ProxyFromEnvironment;
  base_transport->DialContext = httpclient::NetDialer(std::chrono::seconds(30));
  base_transport->TLSClientConfig = tls;
  base_transport->DisableKeepAlives = true;

  // Filled in two steps: the user agent now, for the ping as well, and the authorizer after the
  // ping.
  std::vector<client::transport::Modifier> modifiers;
  if (!opts.UserAgent.empty()) {
    httpclient::Header h;
    h.Set("User-Agent", opts.UserAgent);
    modifiers.push_back(client::transport::NewHeaderRequestModifier(h));
  }
  std::shared_ptr<httpclient::RoundTripper> ping_transport = client::transport::NewTransport(base_transport, modifiers);

  std::shared_ptr<client::auth::challenge::Manager> challenges = client::auth::challenge::NewSimpleManager();
  {
    // Five seconds for the whole ping, while the transport's dialer alone allows thirty.
    httpclient::Client ping{ping_transport, nullptr, std::chrono::seconds(5)};
    base::Result<httpclient::RequestPtr> req =
        httpclient::NewRequestWithContext(base::Context::Background(), "GET", *server + "/v2/");
    if (!req.ok()) return req.error();
    base::Result<httpclient::ResponsePtr> resp = ping.Do(*req);
    // A failed ping does not fail the call; the repository is still returned and later requests go
    // out without credentials.
    if (!resp.ok()) {
      // Without challenges the authorizer adds no credentials.
      Log().Debugf("Error pinging notary server %q: %s", *server, resp.error());
    } else {
      base::Error err = challenges->AddResponse(**resp);
      (*resp)->Body->Close().IgnoreError();  // only the head's challenges are wanted
      // Checked after the body is closed, so the response is released on this path too.
      if (err) return err;
    }
  }

  auto creds = std::make_shared<simpleCredentialStore>(auth);
  // Limits the token to this repository and the given actions; "pull" on
  // myregistry.example/team/app asks for "repository:myregistry.example/team/app:pull".
  std::vector<std::shared_ptr<client::auth::Scope>> scopes = {
      std::make_shared<client::auth::RepositoryScope>(repo.Name.Name(), "", actions)};
  client::auth::Handler token =
      client::auth::NewTokenHandlerWithOptions(ping_transport, creds, false, false, "norvak", scopes, nullptr);
  client::auth::Handler basic = client::auth::NewBasicHandler(creds);
  // Both handlers draw on the same credentials; the token handler is listed before the basic one.
  modifiers.push_back(client::auth::NewAuthorizer(challenges, {token, basic}));

  Repository r;
  r.TrustDir = GetTrustDirectory(opts.ConfigDir);
  r.GUN = repo.Name.Name();
  r.BaseURL = *server;
  // Shares base_transport with the ping, and so the same TLS settings and proxy, but now with the
  // authorizer among the modifiers.
  r.Transport = client::transport::NewTransport(base_transport, modifiers);
  r.Retriever = GetPassphraseRetriever(opts.Prompt);
  r.TLS = tls;
  return r;
}

}  // namespace norvak::registry::trust
