// URLs and query strings from requests, settings and peers.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::base;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto u = ParseURL(in); u.ok()) {
    (void)u->String();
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
  (void)QueryUnescape(in);
  (void)QueryEscape(in);
  return 0;
}
