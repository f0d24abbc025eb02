// The urls and extension identifiers a caller sends for the user interface's views.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cmd/corehost/internal/handlers/dashboard/dashboard.h"

using namespace norvak::corehost::handlers::dashboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string id = cut == std::string::npos ? "" : in.substr(0, cut);
  const std::string url = cut == std::string::npos ? in : in.substr(cut + 1);
  std::vector<std::string> pages;
  Handler h(std::make_shared<norvak::corehost::telemetrylink::NoTelemetry>(),
            [&](const std::string& page, const std::vector<std::string>& args) {
              // The views are destinations with no arguments of the caller's making.
              if (!args.empty()) std::abort();
              pages.push_back(page);
              return norvak::base::Error();
            });
  const auto ctx = norvak::base::Context::Background();
  h.OpenExtensionTab(ctx, id, url).IgnoreError();
  h.OpenExtensionsMarketplace(ctx, url).IgnoreError();
  h.OpenDevEnvironments(ctx, url).IgnoreError();
  for (const auto& page : pages) {
    // The extension's name never opens another view than its own tab.
    if (page.starts_with("dashboard/extensions/") && page.find('/', 21) != std::string::npos &&
        page.find('/', 21) < page.find('?')) {
      std::abort();
    }
  }
  return 0;
}
