/*
 * Formats, validates and compares endpoint URLs held as protobuf records. EnsureValid first checks
 * the fields that each protocol allows, then the path by kind: a file path for synchronization, a
 * forwarding endpoint otherwise. Format does not validate, so it can also show a URL that
 * EnsureValid refuses, but it panics on an unknown protocol and, for a Norvak URL, on an unknown
 * kind. Callers with unchecked records should therefore run EnsureValid before Format.
 */
#include "sync/pkg/url/url.h"

#include "base/panic.h"
#include "sync/pkg/forwarding/forwarding.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::url {

namespace {

// Only these names are ever shown, in this order, whatever else the URL's map holds. The same goes
// for the parameters below.
constexpr const char* kNorvakEnvironmentVariables[] = {"NORVAK_HOST",     "NORVAK_TLS",     "NORVAK_TLS_VERIFY",
                                                       "NORVAK_CERT_PATH", "NORVAK_CONTEXT", "NORVAK_CONFIG",
                                                       "NORVAK_API_VERSION"};
constexpr const char* kNorvakParameters[] = {"config", "context", "host", "tls", "tlscacert", "tlscert", "tlskey",
                                             "tlsverify"};
constexpr std::string_view kInvalidNorvakURL = "<invalid-norvak-url>";

// Takes a drive letter, a colon and a slash of either kind: "C:\data" and "C:/" match, "C:" and
// "C:data" do not. The cast is needed because isalpha is undefined for negative char values, and
// the 0x80 bound keeps letters of other locales out.
bool IsWindowsPath(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && static_cast<unsigned char>(p[0]) < 0x80 &&
         p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

std::string FormatNorvak(const URL& u, std::string_view prefix) {
  std::string result = u.user().empty() ? u.host() : u.user() + "@" + u.host();
  if (u.kind() == ::url::Synchronization) {
    const std::string& p = u.path();
    if (p.empty()) return std::string(kInvalidNorvakURL);
    if (p[0] == '/') result += p;
    else if (p[0] == '~' || IsWindowsPath(p)) result += "/" + p;
    else return std::string(kInvalidNorvakURL);
  } else if (u.kind() == ::url::Forwarding) {
    result += ":" + u.path();
  } else {
    base::ThrowPanic("unhandled URL kind");
  }
  result = "norvak://" + result;
  if (!prefix.empty()) {
    for (const char* name : kNorvakEnvironmentVariables) {
      if (auto it = u.environment().find(name); it != u.environment().end())
        result += std::string(prefix) + name + "=" + it->second;
    }
    // A parameter with an empty value is a bare flag and shows as "true"; an environment variable
    // with an empty value stays empty.
    for (const char* name : kNorvakParameters) {
      if (auto it = u.parameters().find(name); it != u.parameters().end())
        result += std::string(prefix) + name + "=" + (it->second.empty() ? "true" : it->second);
    }
  }
  return result;
}

// With equal sizes and unique keys, finding each entry of a in b is enough; b cannot hold an extra
// one.
bool SameMap(const google::protobuf::Map<std::string, std::string>& a,
             const google::protobuf::Map<std::string, std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

bool Supported(Kind k) { return k == ::url::Synchronization || k == ::url::Forwarding; }

std::string MarshalText(Protocol p) {
  switch (p) {
    case ::url::Local: return "local";
    case ::url::SSH: return "ssh";
    case ::url::Norvak: return "norvak";
    default: return "unknown";
  }
}

// Exact, lower-case names only; p is left unchanged on failure.
base::Error UnmarshalText(std::string_view text, Protocol& p) {
  if (text == "local") p = ::url::Local;
  else if (text == "ssh") p = ::url::SSH;
  else if (text == "norvak") p = ::url::Norvak;
  else return base::Error::New("unknown protocol specification: " + std::string(text));
  return {};
}

std::string Format(const URL& u, std::string_view environmentPrefix) {
  switch (u.protocol()) {
    case ::url::Local: return u.path();
    case ::url::SSH: {
      std::string result = u.user().empty() ? u.host() : u.user() + "@" + u.host();
      // Port 0 means that none was given and is left out: "h:p" without a port, "u@h1:2222:/src"
      // with one.
      if (u.port() != 0) result += ":" + std::to_string(u.port());
      return result + ":" + u.path();
    }
    case ::url::Norvak: return FormatNorvak(u, environmentPrefix);
    default: base::ThrowPanic("unknown URL protocol");
  }
}

base::Error EnsureValid(const URL* u) {
  if (u == nullptr) return base::Error::New("nil URL");
  if (!Supported(u->kind())) return base::Error::New("unsupported URL kind");
  switch (u->protocol()) {
    case ::url::Local:
      if (!u->user().empty()) return base::Error::New("local URL with non-empty username");
      if (!u->host().empty()) return base::Error::New("local URL with non-empty hostname");
      if (u->port() != 0) return base::Error::New("local URL with non-zero port");
      if (!u->environment().empty()) return base::Error::New("local URL with environment variables");
      if (!u->parameters().empty()) return base::Error::New("local URL with parameters");
      break;
    case ::url::SSH:
      if (u->host().empty()) return base::Error::New("SSH URL with empty hostname");
      // The port field is wider than 16 bits, so a value such as 70000 can be stored and has to be
      // refused here.
      if (u->port() > 65535) return base::Error::New("SSH URL with invalid port");
      if (!u->environment().empty()) return base::Error::New("SSH URL with environment variables");
      break;
    case ::url::Norvak:
      if (u->host().empty()) return base::Error::New("Norvak URL with empty container identifier");
      if (u->port() != 0) return base::Error::New("Norvak URL with non-zero port");
      break;
    default: return base::Error::New("unknown or unsupported protocol");
  }
  if (u->kind() == ::url::Synchronization) {
    const std::string& p = u->path();
    if (p.empty()) return base::Error::New("empty path");
    // Relative local paths are accepted only when the process runs as an extension. The empty path
    // is refused above, which is what makes reading p[0] valid here and below.
    if (u->protocol() == ::url::Local && !syncwright::EnvironmentIsExtension() && p[0] != '/')
      return base::Error::New("local URL with relative path");
    if (u->protocol() == ::url::Norvak && p[0] != '/' && p[0] != '~' && !IsWindowsPath(p))
      return base::Error::New("incorrect first path character");
  } else {
    // Supported has let only two kinds through, so this branch is forwarding. Parse yields the
    // protocol and then the address: "unix:relative.sock" on a local URL fails because its address
    // does not start with "/".
    auto parsed = forwarding::Parse(u->path());
    if (!parsed.ok()) return base::Wrap(parsed.error(), "invalid forwarding endpoint URL");
    if (u->protocol() == ::url::Local && parsed->first == "unix" && (parsed->second.empty() || parsed->second[0] != '/'))
      return base::Error::New("local Unix domain socket URL with relative path");
  }
  return {};
}

// Null equals nothing, not even another null. The comparison covers the whole environment and all
// parameters, including names that Format does not show.
bool Equal(const URL* a, const URL* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->kind() == b->kind() && a->protocol() == b->protocol() && a->user() == b->user() &&
         a->host() == b->host() && a->port() == b->port() && a->path() == b->path() &&
         SameMap(a->environment(), b->environment()) && SameMap(a->parameters(), b->parameters());
}

}  // namespace norvak::sync::url
