/*
 * Converts one span of the Compose tool into usage events. ConvertComposeSpan first checks the
 * feature and the terminal mark, then lets the span's name and attributes decide which builders
 * run, and last stamps the service version on whatever they produced. The menu and project
 * builders share createEventProps for result, duration, selected attributes and the error hash,
 * while the command builder fills its own smaller set. A "cli/up" span can give both a menu event
 * and a command event, in that order.
 */
#include <xxhash.h>

#include "base/json_any.h"
#include "common/pkg/otel/collector/exporter/exporter.h"

namespace norvak::otel::collector::exporter {
namespace {

namespace pb = opentelemetry::proto;
using Attrs = google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>;

// Returns the first match, so a repeated key is read from its earliest entry. The pointer leads
// into attrs and is good only while that list lives unchanged; null means the key is absent.
const pb::common::v1::AnyValue* find(const Attrs& attrs, std::string_view key) {
  for (const auto& kv : attrs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

std::string resultText(const pb::trace::v1::Span& span) {
  switch (span.status().code()) {
    case 0: return "unset";
    case 1: return "ok";
    case 2: return "error";
    default: return "";
  }
}

double durationSecs(const pb::trace::v1::Span& span) {
  // The unsigned difference wraps when the end precedes the start, and the cast turns it into a
  // negative count. Whole seconds and the remainder are then converted apart: 1,500,000,000 ns
  // gives 1 + 0.5.
  const int64_t ns = static_cast<int64_t>(span.end_time_unix_nano() - span.start_time_unix_nano());
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Copies only the listed keys that are present and hold an integer, a bool or a list; other kinds
// of value are left out. With countLists a list of three becomes the number 3, otherwise its
// elements are kept.
Properties createEventProps(const pb::trace::v1::Span& span, std::initializer_list<std::string_view> keys,
                            bool countLists) {
  Properties p;
  p["result"] = resultText(span);
  p["duration_secs"] = durationSecs(span);
  for (auto key : keys) {
    const auto* v = find(span.attributes(), key);
    if (!v) continue;
    if (v->has_int_value()) {
      p[std::string(key)] = v->int_value();
    } else if (v->has_bool_value()) {
      p[std::string(key)] = v->bool_value();
    } else if (v->has_array_value()) {
      p[std::string(key)] = countLists ? base::json::Any(v->array_value().values_size()) : RawValue(*v);
    }
  }
  if (span.status().code() == 2) {
    // The event carries a hash of the status message instead of its text, so equal messages can
    // still be grouped.
    p["error_hash"] = static_cast<uint64_t>(XXH3_64bits(span.status().message().data(), span.status().message().size()));
  }
  return p;
}

std::optional<TrackEvent> navigationMenuEvent(const pb::trace::v1::Span& span) {
  struct menuAttr {
    int64_t total = 0, fail = 0;
  };
  // All four counters exist from the start, so a command that was not used is reported with zeros
  // instead of being absent.
  std::map<std::string, menuAttr> counters = {{"gui", {}}, {"watch", {}}, {"composeFileViewWatch", {}}, {"composeFileView", {}}};
  static const std::map<std::string, std::string> names = {{"menu/gui", "gui"},
                                                           {"menu/watch", "watch"},
                                                           {"menu/gui/watch", "composeFileViewWatch"},
                                                           {"menu/gui/composeview", "composeFileView"}};
  bool seen = false;
  for (const auto& ev : span.events()) {
    auto it = names.find(ev.name());
    // Events with other names are ignored, and a span with none of the known ones gives no menu
    // event at all.
    if (it == names.end()) continue;
    seen = true;
    auto& c = counters[it->second];
    ++c.total;
    if (find(ev.attributes(), "exception.message")) ++c.fail;
  }
  if (!seen) return std::nullopt;
  Properties p = createEventProps(span, {"navmenu.enabled", "navmenu.command_available"}, false);
  base::json::Any menu = base::json::Any::object();
  for (const auto& [name, c] : counters) {
    // Success is derived, not counted: two "menu/gui" events, one of them with
    // "exception.message", give total 2, success 1 and fail 1.
    menu[name] = {{"total", c.total}, {"success", c.total - c.fail}, {"fail", c.fail}};
  }
  p["navmenu.command"] = menu;
  return TrackEvent{"eventComposeCliNavigationMenu", std::move(p)};
}

TrackEvent projectUpEvent(const pb::trace::v1::Span& span) {
  Properties p = createEventProps(
      span,
      {"project.compose_files", "project.profiles", "project.volumes", "project.networks", "project.secrets",
       "project.configs", "project.extensions", "project.services.active", "project.services.disabled",
       "project.services.extends", "project.services.build", "project.services.depends_on",
       "project.services.capabilities", "project.services.capabilities.gpu", "project.services.capabilities.tpu"},
      true);
  // These two are strings, which createEventProps does not copy, so they are added here, and only
  // when not empty.
  for (const char* key : {"project.hash", "orlumo.project.key"}) {
    const auto* v = find(span.attributes(), key);
    if (v && v->has_string_value() && !v->string_value().empty()) p[key] = v->string_value();
  }
  if (const auto* inc = find(span.attributes(), "project.includes"); inc && inc->has_array_value()) {
    int64_t remote = 0;
    for (const auto& e : inc->array_value().values()) {
      const std::string s = e.has_string_value() ? e.string_value() : "";
      for (const char* prefix : {"ssh://", "git://", "http://", "https://", "oci://"}) {
        if (s.starts_with(prefix)) {
          ++remote;
          // Stops at the first matching prefix, so an include adds at most one to the remote
          // count.
          break;
        }
      }
    }
    // Every include counts as local, the remote ones too.
    p["project.includes.local"] = static_cast<int64_t>(inc->array_value().values_size());
    p["project.includes.remote"] = remote;
  }
  // Runs after the counting above, so integer attributes sent with the span replace the derived
  // counts.
  for (const char* key : {"project.includes.local", "project.includes.remote"}) {
    const auto* v = find(span.attributes(), key);
    if (v && v->has_int_value()) p[key] = v->int_value();
  }
  return {"composeProjectUp", std::move(p)};
}

TrackEvent composeCliCmdEvent(const pb::trace::v1::Span& span) {
  Properties p;
  p["result"] = resultText(span);
  p["duration_secs"] = durationSecs(span);
  std::string cmd = span.name();
  // Removes the first "cli/", so "cli/up" is reported as "up"; a name without it stays as it is.
  if (auto at = cmd.find("cli/"); at != std::string::npos) cmd.erase(at, 4);
  p["command"] = cmd;
  if (const auto* v = find(span.attributes(), "event.count")) p["event.count"] = v->has_int_value() ? v->int_value() : 0;
  if (const auto* v = find(span.attributes(), "cli.flags")) {
    base::json::Any flags = base::json::Any::object();
    if (v->has_array_value()) {
      for (const auto& e : v->array_value().values()) {
        const std::string f = e.has_string_value() ? e.string_value() : "";
        // A missing flag reads as 0, so the list a, a, b becomes {"a": 2, "b": 1}. Elements that
        // are not strings are counted together under the empty key.
        flags[f] = flags.value(f, 0) + 1;
      }
    }
    p["cli.flags"] = flags;
  }
  return {"eventComposeCliCommand", std::move(p)};
}

}  // namespace

std::vector<TrackEvent> ConvertComposeSpan(const FeaturesQuery& features, const pb::resource::v1::Resource& resource,
                                           const pb::trace::v1::Span& span) {
  std::vector<TrackEvent> out;
  // An empty query function counts as the feature being off.
  if (!features || !features("TrackComposeCliCommands")) return out;
  const auto* tty = find(span.attributes(), "cli.isatty");
  // The mark must be a true bool; the string "true" does not pass.
  if (!tty || !tty->has_bool_value() || !tty->bool_value()) return out;
  const std::string& name = span.name();
  if (name.starts_with("cli/up")) {
    if (auto e = navigationMenuEvent(span)) out.push_back(std::move(*e));
  }
  if (name.starts_with("project/up")) out.push_back(projectUpEvent(span));
  // The bare "cli/" is excluded because removing the prefix would leave an empty command name.
  const bool command = find(span.attributes(), "cli.flags") && name.starts_with("cli") && name != "cli/";
  if (command && find(span.attributes(), "under.threshold")) out.push_back(composeCliCmdEvent(span));
  if (const auto* version = find(resource.attributes(), "service.version")) {
    // Done once the list is complete, so each event gets the version; one that is not a string is
    // written as empty text.
    for (auto& e : out) e.Properties["compose_version"] = version->has_string_value() ? version->string_value() : "";
  }
  return out;
}

}  // namespace norvak::otel::collector::exporter
