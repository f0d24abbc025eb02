// Proxy texts from settings, PAC answers and exclusion lists.
#include <cstdint>

#include "base/strings.h"
#include "common/cmd/corehost/internal/systemproxy/proxyurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::systemproxy;
  // The bytes before the first newline serve as the proxy text and those after it as a
  // comma-separated exclusion list.
  std::string text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string first = text.substr(0, nl);
  // Without a newline, nl + 1 would wrap to 0 and hand the whole input to the list as well.
  std::string second = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (auto u = parseProxyURL(first); u.ok() && *u) {
    (void)redactedURL(**u);
    (void)credentialKey(**u);
  }
  // Results are dropped: a rejected text is a normal outcome, and only a crash or sanitizer report
  // counts.
  ObfuscateProxyCredentials(first).IgnoreError();
  makeCredential(first).IgnoreError();
  std::string masked = redacted(first);
  (void)hostPortMatchesNoProxy(first, norvak::base::Split(second, ","));
  splitHostPort(first).IgnoreError();
  (void)masked;
  return 0;
}
