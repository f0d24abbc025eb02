/*
 * Speaks HTTP to the conduit over connections from a supplied dial function, and holds the rules
 * for file share identifiers and host paths. Storage calls are judged by their status code alone,
 * while SpawnAgent upgrades its request into a raw byte stream, which the protocol handler's
 * Connect turns into a remote endpoint rooted at the share's folder. The path functions choose
 * Windows or Unix rules from the path's own form, not from the platform they run on.
 */
#include "common/pkg/syncwright/client/client.h"

#include <openssl/evp.h>

#include "base/panic.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/filepath.h"
#include "sync/pkg/identifier/identifier.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::syncwright::client {
namespace {

using namespace std::chrono_literals;
// The host name is never used to connect: the transport's DialContext ignores the address and
// calls the supplied dial function.
constexpr std::string_view kBase = "http://conduit/syncwright/conduit";

// The agent stream over the connection the 101 answer handed back.
class upgradedConnection final : public sync::endpoint::remote::Connection {
 public:
  explicit upgradedConnection(std::unique_ptr<netconn::Conn> c) : c_(std::move(c)) {}
  sync::stream::IOResult Read(uint8_t* p, size_t n) override {
    auto r = c_->Read(p, n);
    if (!r.ok()) return {0, r.error()};
    return {*r, {}};
  }
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    auto put = c_->Write(p, n);
    if (!put.ok()) return {0, put.error()};
    return {*put, {}};
  }
  using Connection::Write;
  base::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<netconn::Conn> c_;
};

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Serves only the beta side of a session, with a file share identifier as the URL's path. A wrong
// URL kind or protocol means the dispatch itself went wrong and panics; a bad host, identifier or
// side comes back as an error.
class desktopProtocolHandler final : public sync::synchronization::ProtocolHandler {
 public:
  desktopProtocolHandler(DialFunc dial, std::string sharesFolder)
      : dial_(std::move(dial)), sharesFolder_(std::move(sharesFolder)) {}
  base::Result<std::unique_ptr<sync::endpoint::Endpoint>> Connect(
      const base::Context& ctx, sync::logging::Logger logger, const sync::url::URL& url, const std::string&,
      const std::string& session, sync::synchronization::Version version,
      const sync::synchronization::Configuration& configuration, bool alpha) override {
    if (url.kind() != ::url::Synchronization)
      base::ThrowPanic("non-synchronization URL dispatched to synchronization protocol handler");
    if (url.protocol() != ::url::SSH) base::ThrowPanic("non-local URL dispatched to Norvak Desktop protocol handler");
    if (url.host() != kConduitHost) return base::Error::New("unsupported host: " + url.host());
    if (!IsValidFileShareIdentifier(url.path())) return base::Error::New("unknown conduit resource identifier");
    if (alpha) return base::Error::New("received file share URL for alpha endpoint");
    // This client lasts for the call only; the stream owns the connection taken from the response
    // and lives on in the endpoint.
    Client conduit(dial_);
    auto stream = conduit.SpawnAgent(ctx, "synchronizer", session);
    if (!stream.ok()) return base::Wrap(stream.error(), "unable to create synchronizer via conduit");
    return sync::endpoint::remote::NewEndpoint(std::move(logger), std::move(*stream), ShareRoot(url.path(), sharesFolder_), session,
                                               version, configuration, false);
  }

 private:
  DialFunc dial_;
  std::string sharesFolder_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// With the folder "/shares" and the identifier "fshr_x" this gives "/shares/fshr_x/root".
std::string ShareRoot(const std::string& fileShareID, std::string_view sharesFolder) {
  return std::string(sharesFolder) + "/" + fileShareID + "/root";
}

Client::Client(DialFunc dial) : transport_(std::make_shared<httpclient::Transport>()) {
  transport_->DialContext = [dial = std::move(dial)](const base::Context& ctx, const std::string&, const std::string&) {
    return dial(ctx);
  };
  transport_->MaxIdleConns = 10;
  transport_->MaxIdleConnsPerHost = 10;
  transport_->IdleConnTimeout = 10s;
}

Client::~Client() = default;

// Success is exactly the status in want: a 200 answer to a request that wants 201 is an error.
base::Error Client::storageRequest(const base::Context& ctx, const char* method, const std::string& path, int want) {
  auto req = httpclient::NewRequestWithContext(ctx, method, std::string(kBase) + path);
  if (!req.ok()) return base::Wrap(req.error(), "unable to construct request");
  auto resp = transport_->RoundTrip(*req);
  if (!resp.ok()) return resp.error();
  (*resp)->Body->Close().IgnoreError();  // only the status counts
  if ((*resp)->StatusCode != want)
    return base::Error::New("received unexpected status code: " + std::to_string((*resp)->StatusCode));
  return {};
}

base::Error Client::ProvisionFileShareStorage(const base::Context& ctx, const std::string& id) {
  return storageRequest(ctx, "POST", "/file-shares/" + id, 201);
}

base::Error Client::RemoveFileShareStorage(const base::Context& ctx, const std::string& id) {
  return storageRequest(ctx, "DELETE", "/file-shares/" + id, 204);
}

base::Error Client::RemoveSyncwrightBetaMetadataCache(const base::Context& ctx, const std::string& sessionID) {
  return storageRequest(ctx, "DELETE", "/synchronization/caches/" + sessionID + "/beta", 204);
}

// Asks for an agent in the given mode and session, and needs a 101 answer: from then on the
// connection carries the agent's bytes instead of HTTP. The caller owns the returned stream.
base::Result<std::unique_ptr<sync::endpoint::remote::Connection>> Client::SpawnAgent(const base::Context& ctx,
                                                                                    const std::string& mode,
                                                                                    const std::string& sessionID) {
  std::string body = "{\"version\":" + JSONString(sync::syncwright::Version()) + ",\"mode\":" + JSONString(mode) +
                     ",\"sessionID\":" + JSONString(sessionID) + "}";
  auto req = httpclient::NewRequestWithContext(ctx, "POST", std::string(kBase) + "/agent", httpclient::StringBody(body));
  if (!req.ok()) return base::Wrap(req.error(), "unable to construct request");
  (*req)->Header.Set("Connection", "upgrade");
  (*req)->Header.Set("Upgrade", "tcp");
  (*req)->Header.Set("Content-Type", "application/json");
  auto resp = transport_->RoundTrip(*req);
  if (!resp.ok()) return base::Wrap(resp.error(), "unable to perform handshake");
  if ((*resp)->StatusCode != 101) {
    (*resp)->Body->Close().IgnoreError();  // the refusal is what is reported
    return base::Error::New("server did not switch protocols (status code " + std::to_string((*resp)->StatusCode) + ")");
  }
  // Takes the connection out of the response, so that it can outlive it.
  auto conn = (*resp)->Hijack();
  if (!conn) return base::Error::New("response body type incorrect");
  return std::unique_ptr<sync::endpoint::remote::Connection>(new upgradedConnection(std::move(conn)));
}

std::shared_ptr<sync::synchronization::ProtocolHandler> NewDesktopProtocolHandler(DialFunc dial,
                                                                                 std::string sharesFolder) {
  return std::make_shared<desktopProtocolHandler>(std::move(dial), std::move(sharesFolder));
}

// Gives the same identifier for the same text: SHA-1's 20 bytes become 40 hex digits, which with
// "fshr_" and "000" make 48 characters. The path is hashed as given, so "/a" and "/a/" differ
// unless the caller cleans them first.
std::string FileShareIdentifierForHostPath(const std::string& hostPath) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(hostPath.data(), hostPath.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "fshr_";
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out + "000";
}

// Only the first four characters are compared here; the rest of the form is left to the general
// identifier check.
bool IsValidFileShareIdentifier(std::string_view id) {
  return sync::identifier::IsValid(id) && id.size() >= 4 && id.substr(0, 4) == "fshr";
}

// A path without a volume name follows the Unix rules in the functions below.
bool IsWindowsPath(std::string_view path) { return !platform::WindowsVolumeName(path).empty(); }

bool PathIsAbsolute(std::string_view path) {
  return IsWindowsPath(path) ? platform::WindowsIsAbs(path) : path.starts_with("/");
}

std::string CleanPath(std::string_view path) {
  return IsWindowsPath(path) ? platform::WindowsClean(path) : platform::Clean(path);
}

// Case is ignored only when both are Windows paths; otherwise the cleaned texts must match
// exactly.
bool PathsEqual(std::string_view a, std::string_view b) {
  if (IsWindowsPath(a) && IsWindowsPath(b)) return Lower(CleanPath(a)) == Lower(CleanPath(b));
  return CleanPath(a) == CleanPath(b);
}

// Works on the text alone, without consulting the file system. A Windows path is never within a
// Unix directory, nor the reverse, and a directory counts as within itself.
bool PathIsWithin(std::string_view path, std::string_view dir) {
  bool windows = IsWindowsPath(path);
  if (windows != IsWindowsPath(dir)) return false;
  std::string p = CleanPath(path), d = CleanPath(dir);
  if (windows) {
    p = Lower(p);
    d = Lower(d);
  }
  char separator = windows ? '\\' : '/';
  if (p == d) return true;
  // A root such as "/" still ends in its separator after cleaning, so a plain prefix test
  // suffices. For other directories it would be wrong, as "/data2" also starts with "/data".
  if (!d.empty() && d.back() == separator) return p.starts_with(d);
  return platform::IsBelow(p, d, separator);
}

// No list at all allows every path, whereas an empty list allows none.
bool HostPathIsAllowed(const std::string& hostPath, const std::optional<std::vector<std::string>>& allowed) {
  if (!allowed) return true;
  for (const auto& dir : *allowed)
    if (PathIsWithin(hostPath, dir)) return true;
  return false;
}

}  // namespace norvak::syncwright::client
