#include "cli/compose/tables.h"

#include <charconv>

#include "base/atoi.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "engineclient/nat/nat.h"

namespace norvak::cli::compose {
namespace {

bool portsFormat(const Value& v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number()) {
    // A number reaches the checker as a rational: its text is "n/d", and the port is before "/".
    text = base::Split(v.dump(), "/")[0];
  } else {
    return false;
  }
  return engineclient::nat::ParsePortSpec(text).ok();
}

bool durationFormat(const Value& v) { return v.is_string() && base::ParseDuration(v.get<std::string>()).ok(); }

bool pathMatches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*" ? path[i] == "[]" : pattern[i] != path[i]) return false;
  }
  return true;
}

}  // namespace

const std::map<std::string, FormatChecker>& FormatCheckers() {
  static const auto* checkers = new std::map<std::string, FormatChecker>{{"ports", portsFormat}, {"duration", durationFormat}};
  return *checkers;
}

const std::map<std::string, std::string>& DeprecatedProperties() {
  static const auto* props = new std::map<std::string, std::string>{
      {"container_name", "Setting the container name is not supported."},
      {"expose", "Exposing ports is unnecessary - services on the same network can access each other's containers on any port."},
  };
  return *props;
}

base::Result<Value> toInt(std::string_view s) {
  auto v = base::Atoi<int64_t>(s);
  if (!v.ok()) return v.error();
  return Value(*v);
}

base::Result<Value> toFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Errorf("strconv.ParseFloat: parsing %q: value out of range", s);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return base::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  }
  return Value(v);
}

base::Result<Value> toBoolean(std::string_view s) {
  const std::string lower = base::ToLower(s);
  if (lower == "y" || lower == "yes" || lower == "true" || lower == "on") return Value(true);
  if (lower == "n" || lower == "no" || lower == "false" || lower == "off") return Value(false);
  return base::Errorf("invalid boolean: %s", s);
}

const std::vector<CastPath>& InterpolateTypeCastMapping() {
  static const auto* mapping = [] {
    auto* m = new std::vector<CastPath>;
    for (const char* p : {"services.*.configs.[].mode", "services.*.secrets.[].mode", "services.*.healthcheck.retries",
                          "services.*.deploy.replicas", "services.*.deploy.update_config.parallelism",
                          "services.*.deploy.rollback_config.parallelism", "services.*.deploy.restart_policy.max_attempts",
                          "services.*.deploy.placement.max_replicas_per_node", "services.*.ports.[].target",
                          "services.*.ports.[].published", "services.*.ulimits.*", "services.*.ulimits.*.hard",
                          "services.*.ulimits.*.soft", "services.*.oom_score_adj"}) {
      m->push_back({p, toInt});
    }
    for (const char* p : {"services.*.deploy.update_config.max_failure_ratio", "services.*.deploy.rollback_config.max_failure_ratio"}) {
      m->push_back({p, toFloat});
    }
    for (const char* p : {"services.*.healthcheck.disable", "services.*.privileged", "services.*.read_only",
                          "services.*.stdin_open", "services.*.tty", "services.*.volumes.[].read_only",
                          "services.*.volumes.[].volume.nocopy", "networks.*.external", "networks.*.internal",
                          "networks.*.attachable", "volumes.*.external", "secrets.*.external", "configs.*.external"}) {
      m->push_back({p, toBoolean});
    }
    return m;
  }();
  return *mapping;
}

const Cast* CastFor(std::string_view path) {
  const std::vector<std::string> parts = base::Split(path, ".");
  for (const CastPath& c : InterpolateTypeCastMapping()) {
    if (pathMatches(base::Split(c.path, "."), parts)) return &c.cast;
  }
  return nullptr;
}

const std::string& DefaultPatternText() {
  static const auto* text = [] {
    const std::string delimiter = "\\$";
    const std::string substitution = "[_a-z][_a-z0-9]*(?::?[-?][^}]*)?";
    return new std::string(base::Sprintf("%s(?i:(?P<escaped>%s)|(?P<named>%s)|{(?P<braced>%s)}|(?P<invalid>))", delimiter,
                                         delimiter, substitution, substitution));
  }();
  return *text;
}

const base::Regexp& DefaultPattern() {
  static const auto* re = new base::Regexp(base::Regexp::MustCompile(DefaultPatternText()));
  return *re;
}

}  // namespace norvak::cli::compose
