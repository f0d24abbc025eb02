/*
 * Turns a container's secret labels into a map from secret name to path, and checks whether a name
 * can serve as one path component. SecretMapFromLabels does not call CheckName, so a caller that
 * uses the names as file names has to check them itself.
 */
#include "common/pkg/backend/secrets/secrets.h"

#include "base/format.h"
#include "base/result.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::backend::secrets {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("secrets");
  return log;
}

// Splits one label: "x-secret:win" with the value "/a\b" gives the pair "win" and "/a/b". The
// slash test runs before backslashes are replaced, so "\a" is refused.
base::Result<std::pair<std::string, std::string>> parseXSecretLabel(std::string_view key, std::string_view value) {
  if (!base::HasPrefix(key, kLabelPrefix)) return base::Errorf("label does not start with x-secret: %s", key);
  if (!base::HasPrefix(value, "/")) return base::Errorf("%s is not an absolute path", value);
  return std::pair{std::string(key.substr(kLabelPrefix.size())), base::ReplaceAll(value, "\\", "/")};
}

}  // namespace

std::map<std::string, std::string> SecretMapFromLabels(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : labels) {
    // Labels without the prefix are passed over here, before parsing, so ordinary labels cause no
    // warnings.
    if (!base::HasPrefix(key, kLabelPrefix)) continue;
    auto parsed = parseXSecretLabel(key, value);
    if (!parsed.ok()) {
      Log().Warnf("parsing x-secret label: %v", parsed.error());
      continue;
    }
    out[parsed->first] = parsed->second;
  }
  return out;
}

base::Error CheckName(std::string_view name) {
  // Dots are refused just as whole names: "a..b" passes, ".." does not.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid secret name %q", name);
  }
  return {};
}

}  // namespace norvak::backend::secrets
