/*
 * Connects a node to its engine, probes whether it is up, and lists the instances of a builder
 * group. Client and Info work from the driver's public fields, so address, tls, tokens and headers
 * must be set before they are called. Client attaches a hook that fetches the token and adds the
 * metadata at each call, whereas Info sends a plain HTTPS request without a token.
 * GetBuilderInstances needs no driver: it checks the hosts, obtains an account token, fetches and
 * decodes the list, and sorts it.
 */
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "base/describe.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "buildengine/util/tracing/tracing.h"
#include "buildplugin/driver/cloud/cloud.h"

namespace norvak::buildplugin::driver::cloud {
// The account service's answer.
struct instancesAnswer {
  std::vector<CloudBuilder> Results;
};

namespace {

// The request metadata key that asks gRPC to compress what the call sends.
constexpr const char* kRequestEncodingKey = "grpc-internal-encoding-request";

}  // namespace

// The descriptions stand in the namespace of their types, as Boost.Describe requires, and so
// outside the unnamed one. A new JSON field needs an entry in both the member list and the tags.
BOOST_DESCRIBE_STRUCT(CloudBuilder, (), (Name, Platform, Endpoint))
NORVAK_TAGS(CloudBuilder, {"Name", R"(json:"name")"}, {"Platform", R"(json:"platform")"},
            {"Endpoint", R"(json:"endpoint")"})
BOOST_DESCRIBE_STRUCT(instancesAnswer, (), (Results))
NORVAK_TAGS(instancesAnswer, {"Results", R"(json:"results")"})

base::Result<BuildClient> Driver::Client(const base::Context& ctx,
                                         const std::vector<buildengine::client::ClientOptPtr>& opts) {
  std::vector<buildengine::client::ClientOptPtr> all{buildengine::client::WithTracerDelegate(&buildengine::util::tracing::DefaultExporter())};
  all.insert(all.end(), opts.begin(), opts.end());
  // Without a CA file the system's roots are used, otherwise the given file. In insecure mode
  // neither option is added and the channel carries no TLS.
  if (!tls.insecure) {
    all.push_back(tls.caCert.empty() ? buildengine::client::WithServerConfigSystem(tls.serverName, "")
                                     : buildengine::client::WithServerConfig(tls.serverName, tls.caCert));
  }
  // Sends a keepalive ping after 10,000 ms without traffic, so a dead connection is noticed during
  // a long quiet step.
  all.push_back(buildengine::client::WithGRPCDialOption(
      [](grpc::ChannelArguments& args) { args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000); }));
  // The hook holds its own shared references to the token source and the headers, so it does not
  // depend on this driver staying alive.
  all.push_back(buildengine::client::WithCallHook(
      [tokens = tokens, headers = headers](const base::Context& callCtx,
                                           std::multimap<std::string, std::string>& md) -> base::Error {
        // The token comes first: on failure the call ends with this error before any metadata has
        // been added.
        auto token = (*tokens)(callCtx);
        if (!token.ok()) return base::Errorf("fetching auth token: %v", token.error().Message());
        // Walks the pairs by key, so 14 entries give seven. The bound i + 1 keeps a key without a
        // value from being read past the end. emplace on a multimap adds and never replaces, which
        // is why the encoding below is looked up first.
        for (size_t i = 0; i + 1 < headers->size(); i += 2) md.emplace((*headers)[i], (*headers)[i + 1]);
        md.emplace("authorization", "Bearer " + *token);
        // A compressor the caller chose wins.
        if (!md.contains(kRequestEncodingKey)) md.emplace(kRequestEncodingKey, "gzip");
        return {};
      }));
  auto c = buildengine::client::New(ctx, address, all);
  if (!c.ok()) return c.error();
  return BuildClient(std::move(*c));
}

std::map<Feature, bool> Driver::Features(const base::Context&) {
  return {{OCIExporter, true},  {NorvakExporter, false}, {CacheExport, true},         {MultiPlatform, true},
          {SessionProxy, true}, {DirectPush, true},      {NorvakLoad, defaultLoad}};
}

// Client sets up its own TLS for gRPC, so a change to what is trusted must be made in both places.
// The pool starts from the system's roots, so the CA file adds to them; if there is no system
// pool, that file alone is trusted.
base::Result<std::shared_ptr<httpclient::TLSConfig>> Driver::tlsConfig() const {
  auto cfg = std::make_shared<httpclient::TLSConfig>();
  cfg->InsecureSkipVerify = tls.insecure;
  if (!tls.caCert.empty()) {
    auto pool = httpclient::SystemCertPool();
    if (!pool) pool = std::make_shared<httpclient::CertPool>();
    auto pem = base::ReadFile(tls.caCert);
    if (!pem.ok()) return base::Errorf("could not read CA certificate %s: %v", tls.caCert, pem.error().Message());
    if (!pool->AppendCertsFromPEM(*pem)) return base::Errorf("failed to add CA certificate %s to root CAs", tls.caCert);
    cfg->RootCAs = std::move(pool);
  }
  return cfg;
}

base::Result<driver::Info> Driver::Info(const base::Context& ctx) {
  std::string url = address;
  if (auto at = url.find("tcp"); at != std::string::npos) url.replace(at, 3, "https");
  url += "/v2/";
  // Built once only to report a bad URL. Inside Do the same failure would pass for an inactive
  // node.
  if (auto probe = httpclient::NewRequestWithContext(ctx, "GET", url); !probe.ok()) return probe.error();
  auto cfg = tlsConfig();
  if (!cfg.ok()) return base::Errorf("failed to create TLS config: %v", cfg.error().Message());
  auto transport = std::make_shared<httpclient::Transport>();
  transport->TLSClientConfig = *cfg;
  retryingClient c(transport);
  // Do receives a function, not a request, so it can build a fresh request for each attempt.
  auto resp = c.Do([&] { return httpclient::NewRequestWithContext(ctx, "GET", url); });
  driver::Info out{.Status = Status::Inactive};
  if (resp.ok()) {
    // 401 shows that the service is there and wants the token, which this probe does not send.
    if ((*resp)->StatusCode == 401) out.Status = Status::Running;
    (*resp)->Body->Close().IgnoreError();  // only the status counts
  }
  return out;
}

std::string CloudBuilder::Arch() const {
  auto parts = base::Split(Platform, "/");
  return parts.size() == 2 ? parts[1] : std::string();
}

base::Result<std::vector<CloudBuilder>> decodeInstances(std::string_view body) {
  instancesAnswer a;
  if (auto err = base::json::Unmarshal(body, a)) return err;
  return a.Results;
}

base::Result<std::vector<CloudBuilder>> GetBuilderInstances(const base::Context& ctx, const std::string& group,
                                                            const std::map<std::string, std::string>& opts) {
  std::string hubHost(kDefaultHubHost);
  std::string entry(kDefaultAuthEntry);
  // Both hosts are checked before fetchHubToken runs, so a refused one never sees the credentials.
  // Other options are ignored.
  for (const auto& [k, v] : opts) {
    // The account service receives the user's stored secret: it must lie in the service's domains.
    if (k == "internal.hub.host") {
      if (auto err = verifyDomain(v)) return err;
      hubHost = v;
    } else if (k == "internal.auth.entry") {
      if (auto err = verifyDomain(v)) return err;
      entry = v;
    }
  }
  auto token = fetchHubToken(ctx, entry, hubHost);
  if (!token.ok()) return base::Wrap(token.error(), "failed to fetch hub token");
  auto list = getBuilderInstances(ctx, group, hubHost, *token);
  if (!list.ok()) return base::Wrap(list.error(), "failed to get builders");
  if (list->empty()) return base::Errorf("no builders found for group: %s", group);
  // Moves amd64 to the front and keeps the service's order within both groups: arm64, arm64/v8,
  // amd64 becomes amd64, arm64, arm64/v8.
  std::stable_partition(list->begin(), list->end(), [](const CloudBuilder& b) { return b.Arch() == "amd64"; });
  return list;
}

base::Result<std::vector<CloudBuilder>> getBuilderInstances(const base::Context& ctx, const std::string& group,
                                                            const std::string& baseURL, const std::string& token) {
  // Only the first two parts are used: "acme/app/extra" asks for account "acme" and group "app".
  auto parts = base::Split(group, "/");
  if (parts.size() < 2) return base::Errorf("builder group should be in the format: <account>/<group>, not %q", group);
  auto req = httpclient::NewRequestWithContext(
      ctx, "GET",
      base::Sprintf("%s/v2/cloud-builds/accounts/%s/builder-groups/%s/instances", baseURL, parts[0], parts[1]));
  if (!req.ok()) return base::Wrap(req.error(), "create request");
  (*req)->Header.Set("Authorization", "Bearer " + token);
  auto resp = httpclient::Client{}.Do(*req);
  if (!resp.ok()) return base::Wrap(resp.error(), "request failed");
  auto& r = **resp;
  if (r.StatusCode != 200) {
    r.Body->Close().IgnoreError();  // the status says it all
    return base::Errorf("response status code: %s", r.Status);
  }
  // Limits the read to 16 << 20 = 16,777,216 bytes. The result is checked after the close, so the
  // body is closed on a failed read too.
  auto body = httpclient::ReadAtMost(*r.Body, 16 << 20);
  r.Body->Close().IgnoreError();  // read whole
  if (!body.ok()) return base::Wrap(body.error(), "decode get instances response");
  auto list = decodeInstances(*body);
  if (!list.ok()) return base::Wrap(list.error(), "decode get instances response");
  return list;
}

}  // namespace norvak::buildplugin::driver::cloud
