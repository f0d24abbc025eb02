#include "base/url.h"

#include <algorithm>

#include "base/strings.h"

namespace norvak::base {

namespace {

enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::kPath: return c == '?';
        case Encoding::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent: return true;
        case Encoding::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default: break;
    }
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// Go's unescape.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  int n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%': {
        ++n;
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeError(s.substr(i, 3));
        // In a host, escapes are only for non-ASCII bytes, and %25 for an IPv6 zone.
        if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
          return EscapeError(s.substr(i, 3));
        }
        if (mode == Encoding::kZone) {
          // Bytes past ASCII may come escaped, as in the host itself: a zone read with them
          // raw is written back so.
          unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
          if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Encoding::kHost)) {
            return EscapeError(s.substr(i, 3));
          }
        }
        i += 3;
        break;
      }
      case '+':
        has_plus = mode == Encoding::kQueryComponent;
        ++i;
        break;
      default:
        if ((mode == Encoding::kHost || mode == Encoding::kZone) && static_cast<unsigned char>(s[i]) < 0x80 &&
            ShouldEscape(static_cast<unsigned char>(s[i]), mode)) {
          return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
        }
        ++i;
        break;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      t += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      t += mode == Encoding::kQueryComponent ? ' ' : '+';
    } else {
      t += s[i];
    }
  }
  return t;
}

// Go's escape.
std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string t;
  t.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      t += '+';
    } else if (ShouldEscape(c, mode)) {
      t += '%';
      t += kUpperHex[c >> 4];
      t += kUpperHex[c & 15];
    } else {
      t += ch;
    }
  }
  return t;
}

// Go's validEncoded: nothing that escaping would change, apart from sub-delims and escapes.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Go's validOptionalPort: "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Go's parseHost: host[:port], with IPv6 literals and zones.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Error::New("invalid port " + Quote(colon_port) + " after host");
    // "%25" starts an IPv6 zone, which has escaping rules of its own.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto host1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!host1.ok()) return host1.error();
      auto host2 = Unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!host2.ok()) return host2.error();
      auto host3 = Unescape(host.substr(i), Encoding::kHost);
      if (!host3.ok()) return host3.error();
      return *host1 + *host2 + *host3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Error::New("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Encoding::kHost);
}

Error ParseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url.Host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  auto username = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!username.ok()) return username.error();
  if (colon == std::string_view::npos) {
    url.User = User(*username);
    return {};
  }
  auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
  if (!password.ok()) return password.error();
  url.User = UserPassword(*username, *password);
  return {};
}

// Go's setPath: RawPath only when the default encoding of the decoded path differs.
Error SetPath(URL& url, std::string_view p) {
  auto path = Unescape(p, Encoding::kPath);
  if (!path.ok()) return path.error();
  url.Path = *path;
  url.RawPath = Escape(url.Path, Encoding::kPath) == p ? std::string() : std::string(p);
  return {};
}

Error SetFragment(URL& url, std::string_view f) {
  auto frag = Unescape(f, Encoding::kFragment);
  if (!frag.ok()) return frag.error();
  url.Fragment = *frag;
  url.RawFragment = Escape(url.Fragment, Encoding::kFragment) == f ? std::string() : std::string(f);
  return {};
}

// Go's getScheme: [a-zA-Z][a-zA-Z0-9+.-]* before a ':'.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) return Error::New("net/url: invalid control character in URL");
  }
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  std::string_view rest;
  NORVAK_RETURN_IF_ERROR(GetScheme(raw, url.Scheme, rest));
  url.Scheme = ToLower(url.Scheme);
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.Opaque = std::string(rest);
      return url;
    }
    // A colon in the first segment of a relative path would read as a scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    NORVAK_RETURN_IF_ERROR(ParseAuthority(authority, url));
  } else if (!url.Scheme.empty() && rest.starts_with("/")) {
    url.OmitHost = true;
  }
  NORVAK_RETURN_IF_ERROR(SetPath(url, rest));
  return url;
}

// Go's resolvePath: merges ref onto base and removes dot segments.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

void SplitHostPort(std::string_view host_port, std::string& host, std::string& port) {
  std::string_view h = host_port;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    port = std::string(h.substr(colon + 1));
    h = h.substr(0, colon);
  }
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  host = std::string(h);
}

// Go's parseQuery: the pairs that parse, and the last semicolon error or the first other one.
Values ParseQueryInto(std::string_view query, Error& err) {
  Values m;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    size_t eq = key.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!err) err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!err) err = v.error();
      continue;
    }
    m[*k].push_back(*v);
  }
  return m;
}

bool ValidHeaderFieldByte(unsigned char c) {
  if (IsAlnum(c)) return true;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return c != 0 && kTokenPunct.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username, Encoding::kUserPassword);
  if (password_set) s += ":" + Escape(password, Encoding::kUserPassword);
  return s;
}

Userinfo User(std::string username) { return Userinfo{std::move(username), "", false}; }

Userinfo UserPassword(std::string username, std::string password) {
  return Userinfo{std::move(username), std::move(password), true};
}

std::string URLError::Message() const { return op + " " + Quote(url) + ": " + err.Message(); }

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto url = ParseWithoutFragment(u);
  if (!url.ok()) return Error(std::make_shared<URLError>("parse", std::string(u), url.error()));
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (Error err = SetFragment(*url, raw.substr(hash + 1))) {
    return Error(std::make_shared<URLError>("parse", std::string(raw), err));
  }
  return url;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Encoding::kPath)) {
    auto p = Unescape(RawPath, Encoding::kPath);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Encoding::kFragment)) {
    auto f = Unescape(RawFragment, Encoding::kFragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        authority = !Host.empty() || !Path.empty() || User;
        if (authority) buf += "//";
        if (User) {
          buf += User->String();
          buf += '@';
        }
        if (!Host.empty()) buf += Escape(Host, Encoding::kHost);
      }
    }
    std::string path = EscapedPath();
    // A path that begins with "//" where no authority precedes it would read back as one
    // (without a scheme, "///" still reads as a path).
    if (!authority && path.starts_with("//") && !(Scheme.empty() && path.starts_with("///"))) {
      path.replace(0, 2, "/%2F");
    }
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      // "./" keeps a first segment with a colon from reading as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

Values URL::Query() const {
  Error ignored;
  return ParseQueryInto(RawQuery, ignored);
}

std::string URL::Hostname() const {
  std::string host, port;
  SplitHostPort(Host, host, port);
  return host;
}

std::string URL::Port() const {
  std::string host, port;
  SplitHostPort(Host, host, port);
  return port;
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // The paths below are escaped already, so setting them cannot fail.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    SetPath(url, ResolvePath(ref.EscapedPath(), "")).IgnoreError();
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath())).IgnoreError();
  return url;
}

Result<Values> ParseQuery(std::string_view query) {
  Error err;
  Values values = ParseQueryInto(query, err);
  if (err) return err;
  return values;
}

std::string EncodeValues(const Values& values) {
  std::string buf;
  for (const auto& [key, vs] : values) {
    std::string key_escaped = QueryEscape(key);
    for (const auto& v : vs) {
      if (!buf.empty()) buf += '&';
      buf += key_escaped;
      buf += '=';
      buf += QueryEscape(v);
    }
  }
  return buf;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

bool IsCanonicalHeaderKey(std::string_view key) {
  bool upper = true, changes = false;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (!ValidHeaderFieldByte(c)) return true;
    changes = changes || (upper ? c >= 'a' && c <= 'z' : c >= 'A' && c <= 'Z');
    upper = c == '-';
  }
  return !changes;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string a(key);
  for (char ch : a) {
    auto c = static_cast<unsigned char>(ch);
    // A space before the colon is tolerated on input but blocks canonicalisation.
    if (!ValidHeaderFieldByte(c)) return a;
  }
  bool upper = true;
  for (char& c : a) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return a;
}

}  // namespace norvak::base
