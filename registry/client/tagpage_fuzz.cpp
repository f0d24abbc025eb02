// Pages of a tag listing: the input up to its first newline is the "Link" header, the rest
// the page's body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string link(nl == std::string_view::npos ? std::string_view() : in.substr(0, nl));
  const std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  static const base::URL current = *base::ParseURL("https://registry.example:5000/v2/org/app/tags/list?n=2");
  auto page = registry::client::DecodeTagPage(body, link, current);
  // The next page is always asked of the same registry, and never without a link.
  if (page.ok() && page->Next) {
    if (link.empty() || page->Next->Scheme != current.Scheme || page->Next->Host != current.Host) std::abort();
  }
  return 0;
}
