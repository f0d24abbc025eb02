// URLs and query strings from requests, settings and peers.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

// The decoded parts agree; a relative path whose first segment holds a colon prints with "./"
// in front, which reads back as the same reference.
bool SameURL(const norvak::base::URL& a, const norvak::base::URL& b) {
  auto user = [](const norvak::base::URL& u) {
    return u.User ? u.User->username + '\0' + u.User->password + (u.User->password_set ? "1" : "0") : std::string();
  };
  return a.Scheme == b.Scheme && a.Opaque == b.Opaque && a.User.has_value() == b.User.has_value() &&
         user(a) == user(b) && a.Host == b.Host && (a.Path == b.Path || "./" + a.Path == b.Path) &&
         a.RawQuery == b.RawQuery && a.ForceQuery == b.ForceQuery && a.Fragment == b.Fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::base;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto u = ParseURL(in); u.ok()) {
    // What is accepted prints as a text that reads back as the same URL and prints the same.
    const std::string text = u->String();
    auto again = ParseURL(text);
    if (!again.ok() || again->String() != text || !SameURL(*u, *again)) __builtin_trap();
    (void)u->Query();
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->EscapedFragment();
    // The input resolved against a fixed base, and a fixed reference against the input.
    static const URL base = *ParseURL("http://a/b/c/d;p?q");
    (void)base.ResolveReference(*u).String();
    static const URL ref = *ParseURL("../g?y#s");
    (void)u->ResolveReference(ref).String();
  }
  if (auto q = ParseQuery(in); q.ok()) (void)EncodeValues(*q);
  QueryUnescape(in).IgnoreError();
  (void)QueryEscape(in);
  return 0;
}
