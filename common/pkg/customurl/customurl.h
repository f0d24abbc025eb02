// The handler of links of the product's own URL scheme: each link names one route, and each
// route becomes one call of the backend client, after which corehost opens the matching page
// of the user interface. Links come from any web page, so every path part that reaches a
// backend route is checked and escaped first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/backend/client.h"

namespace norvak::customurl {

inline constexpr std::string_view kScheme = "norvak-desktop";

class Handler {
 public:
  explicit Handler(std::unique_ptr<backend::Client> client) : client_(std::move(client)) {}

  // Parses, checks the scheme, routes and logs each outcome; never fails.
  void Handle(std::string_view rawURL);

  // The label of the matched route (empty when none matched) and the route's result.
  std::pair<std::string, base::Error> process(const base::Context& ctx, base::URL u, base::Time now);

 private:
  base::Error handleNorvakHub(const base::Context& ctx, const base::URL& u);
  base::Error handleExtensionTab(const base::Context& ctx, base::URL u, base::Time now);
  base::Error handleNorvakProject(const base::Context& ctx, const std::string& routed, const base::URL& u);
  base::Error handleBuildDetails(const base::Context& ctx, const std::string& routed, const base::URL& u);
  base::Error handleComposeApp(const base::Context& ctx, const std::string& routed, const base::URL& u);
  base::Error handleComposeConfiguration(const base::Context& ctx, const std::string& routed, const base::URL& u);
  base::Error handleBuildCloud(const base::Context& ctx, const std::string& routed, const base::URL& u);

  std::unique_ptr<backend::Client> client_;
};

// The routed path without "prefix/" split at "/" into exactly n parts, the last keeping any
// further slashes; fewer parts is an error naming the (redacted) URL.
base::Result<std::vector<std::string>> splitPath(std::string_view routed, std::string_view prefix, size_t n,
                                                 const base::URL& u);

// A path part as one escaped segment of a backend route. The backend places parts into its
// routes as they are, so a part that could name another route or carry a query is refused:
// "." or ".." segments, "?", "#" and control characters.
base::Result<std::string> routeSegment(std::string_view part, const base::URL& u);

// "?" and the raw query, then "#" and the escaped fragment, each only when not empty.
std::string tail(const base::URL& u);

}  // namespace norvak::customurl
