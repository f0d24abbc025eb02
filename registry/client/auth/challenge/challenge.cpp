/*
 * Parses the WWW-Authenticate values of 401 answers and remembers them per endpoint. A response's
 * header values go one by one through ParseValueAndParams, which uses small scanners that each
 * return what they took and the rest of the input. The manager stores the result under a
 * normalized URL, so different spellings of one endpoint meet in one entry. Keys and challenges
 * are worked out before the lock is taken; the shared mutex guards just the map.
 */
#include "registry/client/auth/challenge/challenge.h"

#include <array>
#include <mutex>

#include "base/strings.h"

namespace norvak::registry::client::auth::challenge {
namespace {

// The kinds are separate bits, so one table entry can be tested against either with a mask.
constexpr uint8_t kToken = 1;
constexpr uint8_t kSpace = 2;

constexpr std::array<uint8_t, 256> makeOctetTypes() {
  std::array<uint8_t, 256> t{};
  constexpr std::string_view separators = " \t\"(),/:;<=>?@[]\\{}";
  // Control characters, DEL (127) and bytes from 128 up stay outside the range, so they are not
  // token characters and end a token.
  for (int c = 32; c < 127; c++) {
    if (separators.find(static_cast<char>(c)) == std::string_view::npos) t[c] |= kToken;
  }
  t[' '] |= kSpace;
  t['\t'] |= kSpace;
  t['\r'] |= kSpace;
  t['\n'] |= kSpace;
  return t;
}
constexpr std::array<uint8_t, 256> kOctetTypes = makeOctetTypes();

// The cast is needed because char may be signed: a byte such as 0xE9 would otherwise become a
// negative index.
bool is(char c, uint8_t kind) { return kOctetTypes[static_cast<uint8_t>(c)] & kind; }

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is(s[i], kSpace)) i++;
  return s.substr(i);
}

std::pair<std::string_view, std::string_view> expectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is(s[i], kToken)) i++;
  return {s.substr(0, i), s.substr(i)};
}

// Returns an owned string, since removing escapes changes the text. A quote that is never closed
// gives an empty value and an empty rest.
std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [tok, rest] = expectToken(s);
    return {std::string(tok), rest};
  }
  s = s.substr(1);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '"') return {std::string(s.substr(0, i)), s.substr(i + 1)};
    // Up to the first backslash the value is a plain slice; from here it is built character by
    // character. For example, a\"b becomes a"b.
    if (s[i] == '\\') {
      std::string value(s.substr(0, i));
      bool escape = true;
      for (size_t j = i + 1; j < s.size(); j++) {
        char c = s[j];
        if (escape) {
          escape = false;
          value.push_back(c);
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          return {value, s.substr(j + 1)};
        } else {
          value.push_back(c);
        }
      }
      return {"", ""};
    }
  }
  return {"", ""};
}

// A colon inside the brackets of an IPv6 address is not a port separator: "[::1]" has none after
// the bracket, "[::1]:80" has.
bool hasPort(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto bracket = host.rfind(']');
  return bracket == std::string_view::npos || colon > bracket;
}

std::string canonicalAddr(const base::URL& u) {
  if (hasPort(u.Host)) return u.Host;
  std::string port;
  if (u.Scheme == "http") port = "80";
  if (u.Scheme == "https") port = "443";
  return u.Host + ":" + port;
}

base::URL normalizeURL(base::URL u) {
  u.Host = base::ToLower(u.Host);
  u.Host = canonicalAddr(u);
  return u;
}

class simpleManager : public Manager {
 public:
  base::Error AddResponse(const httpclient::Response& resp) override {
    auto challenges = ResponseChallenges(resp);
    if (!resp.Request) return base::Error::New("missing request reference");
    // Copies just these parts, so the query of the answered request does not enter the key.
    base::URL u;
    u.Scheme = resp.Request->URL.Scheme;
    u.Host = resp.Request->URL.Host;
    u.Path = resp.Request->URL.Path;
    u.RawPath = resp.Request->URL.RawPath;
    std::string key = normalizeURL(u).String();
    std::unique_lock lock(mu_);
    // Replaces the earlier entry instead of adding to it. An answer other than 401 yields no
    // challenges and so empties the entry.
    challenges_[key] = std::move(challenges);
    return {};
  }

  base::Result<std::vector<Challenge>> GetChallenges(const base::URL& endpoint) override {
    std::string key = normalizeURL(endpoint).String();
    std::shared_lock lock(mu_);
    auto it = challenges_.find(key);
    // An unknown endpoint is not an error, just an empty list.
    if (it == challenges_.end()) return std::vector<Challenge>{};
    return it->second;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::vector<Challenge>> challenges_;
};

}  // namespace

std::unique_ptr<Manager> NewSimpleManager() { return std::make_unique<simpleManager>(); }

std::vector<Challenge> ResponseChallenges(const httpclient::Response& resp) {
  if (resp.StatusCode != 401) return {};
  return ParseAuthHeader(resp.Header);
}

std::vector<Challenge> ParseAuthHeader(const httpclient::Header& header) {
  std::vector<Challenge> out;
  for (const auto& value : header.Values("WWW-Authenticate")) {
    auto c = ParseValueAndParams(value);
    if (!c.Scheme.empty()) out.push_back(std::move(c));
  }
  return out;
}

Challenge ParseValueAndParams(std::string_view value) {
  Challenge c;
  auto [scheme, rest] = expectToken(value);
  if (scheme.empty()) return c;
  c.Scheme = base::ToLower(scheme);
  // The added comma lets the loop treat the first parameter like the later ones. `remaining` owns
  // the text that `s` views, so it must outlive the loop.
  std::string remaining = "," + std::string(skipSpace(rest));
  std::string_view s = remaining;
  while (!s.empty() && s[0] == ',') {
    s = skipSpace(s.substr(1));
    auto [name, after_name] = expectToken(s);
    if (name.empty()) break;
    if (after_name.empty() || after_name[0] != '=') break;
    auto [v, after_value] = expectTokenOrQuoted(after_name.substr(1));
    // An empty or unclosed value ends the parse; parameters read before it are kept.
    if (v.empty()) break;
    // A repeated name overwrites the earlier value.
    c.Parameters[base::ToLower(name)] = std::move(v);
    s = skipSpace(after_value);
  }
  return c;
}

}  // namespace norvak::registry::client::auth::challenge
