// URLs, query strings and header keys with the behaviour and texts of Go's net/url and
// net/textproto.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::base {

// Go's url.Userinfo.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // Go's Userinfo.String: both parts escaped, "name" or "name:password".
  std::string String() const;
};
Userinfo User(std::string username);
Userinfo UserPassword(std::string username, std::string password);

// Go's url.Values: keys in sorted order, each with its values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// Go's url.URL.
struct URL {
  std::string Scheme;
  std::string Opaque;  // encoded opaque data
  std::optional<Userinfo> User;
  std::string Host;      // host or host:port
  std::string Path;      // decoded
  std::string RawPath;   // encoded path hint, set only when the default encoding differs
  bool OmitHost = false;  // "scheme:/path": no empty authority written back
  bool ForceQuery = false;
  std::string RawQuery;     // encoded, without '?'
  std::string Fragment;     // decoded, without '#'
  std::string RawFragment;  // encoded fragment hint

  // Go's URL.String.
  std::string String() const;
  // The decoded query; malformed pairs are dropped.
  Values Query() const;
  std::string Hostname() const;
  std::string Port() const;
  // The encoded path?query for an HTTP request line ("/" when the path is empty).
  std::string RequestURI() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Go's URL.ResolveReference (RFC 3986 §5.2).
  URL ResolveReference(const URL& ref) const;
};

// Go's *url.Error: "op \"url\": cause".
struct URLError : ErrorImpl {
  std::string op;
  std::string url;
  Error err;
  URLError(std::string o, std::string u, Error e) : op(std::move(o)), url(std::move(u)), err(std::move(e)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err; }
};

// Go's url.Parse; errors read `parse "x": first path segment in URL cannot contain colon`.
Result<URL> ParseURL(std::string_view raw);

// Go's url.ParseQuery (semicolons are an error, as since Go 1.17).
Result<Values> ParseQuery(std::string_view query);
// Go's Values.Encode: "a=1&b=x+y", sorted by key.
std::string EncodeValues(const Values& values);

std::string QueryEscape(std::string_view s);  // '+' for space
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Go's textproto.CanonicalMIMEHeaderKey ("content-type" -> "Content-Type"); keys with
// bytes outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// Whether CanonicalHeaderKey would give the key back unchanged.
bool IsCanonicalHeaderKey(std::string_view key);

}  // namespace norvak::base
