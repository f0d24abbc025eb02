// The ping, API version negotiation and versioned request paths.
#include "base/format.h"
#include "base/strings.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/client.h"

namespace norvak::engineclient::client {
namespace {

// Go's path.Join of slash-separated parts: single slashes, "." and ".." resolved, no
// trailing slash.
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return "";
  const bool rooted = joined.front() == '/';
  std::vector<std::string> out;
  for (auto& seg : base::Split(joined, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string cleaned = base::Concat({rooted ? "/" : "", base::Join(out, "/")});
  return cleaned.empty() ? "." : cleaned;
}

base::Partial<types::Ping> parsePingResponse(const Client& c, const httpclient::ResponsePtr& resp) {
  types::Ping ping;
  if (!resp) return {ping, {}};
  if (resp->Header.empty()) return {ping, c.checkResponseErr(resp)};
  ping.APIVersion = resp->Header.Get("Api-Version");
  ping.OSType = resp->Header.Get("Ostype");
  ping.Experimental = resp->Header.Get("Norvak-Experimental") == "true";
  ping.BuilderVersion = resp->Header.Get("Builder-Version");
  if (std::string swarm = resp->Header.Get("Swarm"); !swarm.empty()) {
    api::types::swarm::Status status;
    auto slash = swarm.find('/');
    status.NodeState = swarm.substr(0, slash);
    status.ControlAvailable = slash != std::string::npos && swarm.substr(slash + 1) == "manager";
    ping.SwarmStatus = status;
  }
  return {ping, c.checkResponseErr(resp)};
}

}  // namespace

base::Partial<types::Ping> Client::Ping(const base::Context& ctx) {
  auto req = buildRequest(ctx, "HEAD", JoinPath({basePath_, "/_ping"}), nullptr, {});
  if (!req.ok()) return {{}, req.error()};
  auto first = doRequest(*req);
  if (first.err && IsErrConnectionFailed(first.err)) return {{}, first.err};
  if (first.resp && (first.resp->StatusCode == 200 || first.resp->StatusCode == 500)) {
    auto result = parsePingResponse(*this, first.resp);
    ensureReaderClosed(first.resp);
    return result;
  }
  // Engines that do not answer HEAD on the ping route answer GET.
  ensureReaderClosed(first.resp);
  (*req)->Method = "GET";
  auto second = doRequest(*req);
  if (second.err) return {{}, second.err};
  auto result = parsePingResponse(*this, second.resp);
  ensureReaderClosed(second.resp);
  return result;
}

std::string Client::ClientVersion() const {
  std::lock_guard lock(versionMu_);
  return version_;
}

void Client::negotiateAPIVersionPing(const types::Ping& ping) {
  std::string engine = ping.APIVersion.empty() ? std::string(fallbackAPIVersion) : ping.APIVersion;
  {
    std::lock_guard lock(versionMu_);
    if (version_.empty()) version_ = std::string(DefaultVersion);
    if (api::types::versions::LessThan(engine, version_)) version_ = engine;
  }
  if (negotiateVersion_) negotiated_.store(true);
}

void Client::NegotiateAPIVersion(const base::Context& ctx) {
  if (manualOverride_) return;
  std::lock_guard lock(negotiateLock_);
  auto [ping, err] = Ping(ctx);
  if (err) return;
  negotiateAPIVersionPing(ping);
}

void Client::NegotiateAPIVersionPing(const types::Ping& ping) {
  if (manualOverride_) return;
  std::lock_guard lock(negotiateLock_);
  negotiateAPIVersionPing(ping);
}

base::Error Client::checkVersion(const base::Context& ctx) {
  if (manualOverride_ || !negotiateVersion_ || negotiated_.load()) return {};
  std::lock_guard lock(negotiateLock_);
  if (negotiated_.load()) return {};
  auto [ping, err] = Ping(ctx);
  if (err) return err;
  negotiateAPIVersionPing(ping);
  return {};
}

std::string Client::getAPIPath(const base::Context& ctx, std::string_view path, const Query& query) {
  checkVersion(ctx).IgnoreError();  // a failed negotiation leaves the current version; the request decides
  std::string version = ClientVersion();
  std::string api_path;
  if (!version.empty()) {
    std::string_view v = version;
    if (base::HasPrefix(v, "v")) v.remove_prefix(1);
    api_path = JoinPath({basePath_, "/v" + std::string(v), path});
  } else {
    api_path = JoinPath({basePath_, path});
  }
  base::URL u;
  u.Path = api_path;
  u.RawQuery = base::EncodeValues(query);
  return u.String();
}

base::Error Client::NewVersionError(const base::Context& ctx, std::string_view version, std::string_view feature) {
  if (auto err = checkVersion(ctx)) return err;
  std::string current = ClientVersion();
  if (!current.empty() && api::types::versions::LessThan(current, version)) {
    return base::Errorf("%q requires API version %s, but the Norvak daemon API version is %s", feature, version,
                        current);
  }
  return {};
}

}  // namespace norvak::engineclient::client
