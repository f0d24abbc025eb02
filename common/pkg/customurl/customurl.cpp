/*
 * Turns a desktop URL into one call on the backend client. Handle parses the text, checks the
 * scheme and logs the outcome; process joins host and path into a route and picks the action by
 * prefix. Actions that carry names in the path cut them out with splitPath and pass them through
 * routeSegment before the client gets them, while others read the query or hand it on through
 * tail. Errors travel back as values to Handle, which logs them and returns nothing to its caller.
 */
#include "common/pkg/customurl/customurl.h"

#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/backend/dashboard/dashboard.h"
#include "common/pkg/backend/registry/registry.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::customurl {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("url-handler");
  return l;
}

std::string redacted(const base::URL& u) { return obfuscate::URL(u); }

// The first value of key, or "".
std::string value(const base::Values& q, const std::string& key) {
  // A key may be present with an empty list, on which front would be undefined, so both cases give
  // "".
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// prefix matches routed when it is all of it or followed by "/".
bool matches(std::string_view routed, std::string_view prefix) {
  // The "/" check keeps "dashboard/build" from taking "dashboard/build-cloud/x". With it no two
  // prefixes in process overlap, so the order of the tests there does not matter.
  return routed == prefix || (routed.starts_with(prefix) && routed.size() > prefix.size() && routed[prefix.size()] == '/');
}

// Each part as a checked, escaped route segment.
base::Result<std::vector<std::string>> segments(const std::vector<std::string>& parts, const base::URL& u) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    auto s = routeSegment(p, u);
    if (!s.ok()) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// Gives the query and fragment with their "?" and "#" marks, for example "?a=1#top", or "" when
// the URL has neither.
std::string tail(const base::URL& u) {
  std::string t;
  if (!u.RawQuery.empty()) t += "?" + u.RawQuery;
  if (!u.Fragment.empty()) t += "#" + u.EscapedFragment();
  return t;
}

// Cuts the route after the prefix into n parts, the last of which keeps any further slashes. With
// prefix "dashboard/build" and n = 3, "dashboard/build/a/b/c/d" gives "a", "b" and "c/d", while
// "dashboard/build/a/b" has too few parts and is an error.
base::Result<std::vector<std::string>> splitPath(std::string_view routed, std::string_view prefix, size_t n,
                                                 const base::URL& u) {
  std::string rest(routed);
  const std::string head = std::string(prefix) + "/";
  if (rest.starts_with(head)) rest.erase(0, head.size());
  auto parts = base::SplitN(rest, "/", static_cast<int>(n));
  if (parts.size() < n) return base::Errorf("invalid path %s", redacted(u));
  return parts;
}

// Checks the part in its unescaped form and escapes it only at the end. Since a part may still
// hold slashes, each piece between them is compared with "." and "..", so "a/../b" is refused but
// "a..b" passes.
base::Result<std::string> routeSegment(std::string_view part, const base::URL& u) {
  // The bytes must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fall under the c < 0x20 test.
  for (unsigned char c : part) {
    if (c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
      return base::Errorf("invalid path part %q in %s", std::string(part), redacted(u));
    }
  }
  for (const auto& seg : base::Split(part, "/")) {
    if (seg == "." || seg == "..") return base::Errorf("invalid path part %q in %s", std::string(part), redacted(u));
  }
  return base::PathEscape(part);
}

void Handler::Handle(std::string_view rawURL) {
  auto parsed = base::ParseURL(rawURL);
  if (!parsed.ok()) {
    // Without a parsed URL there is nothing to give to redacted, so the message leaves the text
    // out.
    log().Warn("invalid URL received");
    return;
  }
  // Only the received scheme is lower-cased, so kScheme itself must be in lower case.
  if (base::ToLower(parsed->Scheme) != kScheme) {
    log().Warn("non norvak-desktop URL scheme received");
    return;
  }
  const std::string shown = redacted(*parsed);
  log().Infof("received request to handle url: %s", shown);
  auto [label, err] = process(base::Context::Background(), *parsed, base::Now());
  if (err) {
    log().Errorf("failed to open %s url '%s': %v", label, shown, err);
  } else {
    log().Infof("%s url processed", label);
  }
}

// Returns a label for the log together with the action's result; the label is empty when no route
// matches. The time comes in as an argument, so the caller decides which clock value the extension
// tab gets.
std::pair<std::string, base::Error> Handler::process(const base::Context& ctx, base::URL u, base::Time now) {
  // The first word of a route is the URL's host: "//dashboard/build/x" has host "dashboard" and
  // path "/build/x".
  const std::string routed = u.Host + u.Path;
  const base::Values q = u.Query();
  if (matches(routed, "dashboard/norvak-hub")) return {"norvak hub", handleNorvakHub(ctx, u)};
  if (matches(routed, "auth0/complete-login")) {
    return {"auth0", client_->CompleteLogin(ctx, backend::registry::Session{u.String()})};
  }
  if (matches(routed, "dashboard/open")) return {"dashboard", client_->OpenDashboard(ctx)};
  if (matches(routed, "extensions/marketplace")) {
    return {"extension marketplace", client_->OpenExtensionsMarketplace(ctx, backend::dashboard::Request{tail(u)})};
  }
  if (matches(routed, "dashboard/extension-tab")) return {"extension tab", handleExtensionTab(ctx, u, now)};
  if (matches(routed, "dashboard/dev-envs")) {
    return {"dev environments", client_->OpenDevEnvironments(ctx, backend::dashboard::Request{tail(u)})};
  }
  if (matches(routed, "dashboard/build")) return {"build details", handleBuildDetails(ctx, routed, u)};
  if (matches(routed, "dashboard/apps")) return {"project", handleComposeApp(ctx, routed, u)};
  if (matches(routed, "dashboard/norvak-compose")) return {"project", handleComposeConfiguration(ctx, routed, u)};
  if (matches(routed, "dashboard/dev-cloud")) {
    return {"dev cloud", client_->OpenDevCloud(ctx, value(q, "create_engine") == "true")};
  }
  if (matches(routed, "dashboard/build-cloud")) return {"build cloud", handleBuildCloud(ctx, routed, u)};
  if (matches(routed, "dashboard/norvak-project")) return {"norvak project", handleNorvakProject(ctx, routed, u)};
  return {"", base::Errorf("unhandled path for %s", redacted(u))};
}

// Name and type are required, and at least one of tag and digest; the other may be empty.
base::Error Handler::handleNorvakHub(const base::Context& ctx, const base::URL& u) {
  const base::Values q = u.Query();
  const std::string name = value(q, "name"), type = value(q, "type"), tag = value(q, "tag"),
                    digest = value(q, "digest"), run = value(q, "run");
  if (name.empty() || type.empty() || (tag.empty() && digest.empty())) {
    return base::Errorf("invalid norvak-hub path %s", redacted(u));
  }
  // The backend's "digest" key carries the tag and its "tag" key the digest; corehost reads
  // them back crossed, so the user interface gets each in its place.
  auto autoRun = base::ParseBool(run);
  return client_->OpenNorvakHub(ctx, name, type, tag, digest, autoRun.ok() && *autoRun);
}

// The id goes to the client as its own argument, so it is taken out of the query before the rest
// is encoded again. The URL is a copy because its query is rewritten here.
base::Error Handler::handleExtensionTab(const base::Context& ctx, base::URL u, base::Time now) {
  base::Values q = u.Query();
  const std::string id = value(q, "extensionId");
  q.erase("extensionId");
  int64_t ns = base::UnixNano(now);
  // Rounds down to whole seconds. Division truncates toward zero, so a negative remainder takes
  // one more off: -1500000000 ns gives -1 - 1 = -2.
  int64_t secs = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  // Appends, so a "t" already in the URL stays in front of the new one.
  q["t"].push_back(std::to_string(secs));
  u.RawQuery = base::EncodeValues(q);
  return client_->OpenExtensionTab(ctx, id, backend::dashboard::Request{tail(u)});
}

base::Error Handler::handleBuildDetails(const base::Context& ctx, const std::string& routed, const base::URL& u) {
  auto parts = splitPath(routed, "dashboard/build", 3, u);
  if (!parts.ok()) return parts.error();
  auto s = segments(*parts, u);
  if (!s.ok()) return s.error();
  return client_->OpenBuild(ctx, (*s)[0], (*s)[1], (*s)[2]);
}

base::Error Handler::handleComposeApp(const base::Context& ctx, const std::string& routed, const base::URL& u) {
  auto parts = splitPath(routed, "dashboard/apps", 1, u);
  if (!parts.ok()) return parts.error();
  auto s = segments(*parts, u);
  if (!s.ok()) return s.error();
  return client_->OpenProject(ctx, (*s)[0]);
}

// The page is optional. splitPath with n = 1 leaves the rest whole, and the second split cuts it
// once: "proj/page" opens that page of "proj", "proj" alone opens the configuration.
base::Error Handler::handleComposeConfiguration(const base::Context& ctx, const std::string& routed,
                                                const base::URL& u) {
  auto parts = splitPath(routed, "dashboard/norvak-compose", 1, u);
  if (!parts.ok()) return parts.error();
  auto s = segments(base::SplitN((*parts)[0], "/", 2), u);
  if (!s.ok()) return s.error();
  if (s->size() == 2) return client_->OpenComposeConfigurationPage(ctx, (*s)[0], (*s)[1]);
  return client_->OpenComposeConfiguration(ctx, (*s)[0]);
}

base::Error Handler::handleBuildCloud(const base::Context& ctx, const std::string& routed, const base::URL& u) {
  auto parts = splitPath(routed, "dashboard/build-cloud", 2, u);
  if (!parts.ok()) return parts.error();
  auto s = segments(*parts, u);
  if (!s.ok()) return s.error();
  return client_->OpenBuildCloud(ctx, (*s)[0], (*s)[1]);
}

// One part after the prefix is an action, and "clone" is the only one accepted, with its repo
// taken from the query. Two parts lead to opening a project, named by the second.
base::Error Handler::handleNorvakProject(const base::Context& ctx, const std::string& routed, const base::URL& u) {
  constexpr std::string_view kPrefix = "dashboard/norvak-project";
  std::string_view rest = routed;
  if (rest.starts_with(std::string(kPrefix) + "/")) rest.remove_prefix(kPrefix.size() + 1);
  const base::Values q = u.Query();
  if (rest.find('/') == std::string_view::npos) {
    auto parts = splitPath(routed, kPrefix, 1, u);
    if (!parts.ok()) return parts.error();
    if ((*parts)[0] != "clone") return base::Errorf("invalid project action %s", (*parts)[0]);
    return client_->CloneNorvakProject(ctx, value(q, "repo"));
  }
  auto parts = splitPath(routed, kPrefix, 2, u);
  if (!parts.ok()) return parts.error();
  auto project = routeSegment((*parts)[1], u);
  if (!project.ok()) return project.error();
  // As with run, an unparsable value means false.
  auto create = base::ParseBool(value(q, "createRunCommand"));
  return client_->OpenNorvakProject(ctx, *project, value(q, "editRunCommandId"), create.ok() && *create);
}

}  // namespace norvak::customurl
