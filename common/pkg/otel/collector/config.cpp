/*
 * Builds the collector's configuration text from a list of URIs. Each URI goes to the provider
 * registered for its scheme, and the parsed maps are merged in list order into one tree; only then
 * are the ${uri} placeholders in that tree replaced, through the same providers. The result is
 * emitted as text, either as it stands or with the collector's own telemetry settings overwritten.
 * yaml-cpp reports trouble by throwing, so the steps here turn YAML::Exception into base::Error.
 */
#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/file.h"
#include "common/pkg/otel/collector/collector.h"
#include "platform/env.h"

namespace norvak::otel::collector {
namespace {

base::Result<YAML::Node> load(std::string_view text, std::string_view what) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Error::New(base::Sprintf("retrieving %s: %s", what, e.what()));
  }
}

// A later value merged over an earlier one: maps key by key, anything else replaced.
YAML::Node mergeInto(YAML::Node dst, const YAML::Node& src) {
  // The clone keeps the result from sharing nodes with src, since a YAML::Node is a handle to
  // shared data. With {a: {x: 1, y: 2}} below and {a: {y: 3}} on top, a is merged as a map and y
  // is replaced, giving {a: {x: 1, y: 3}}; a list on top replaces the whole earlier list.
  if (!dst.IsMap() || !src.IsMap()) return YAML::Clone(src);
  for (const auto& kv : src) {
    const std::string key = kv.first.as<std::string>();
    dst[key] = mergeInto(dst[key] ? YAML::Node(dst[key]) : YAML::Node(), kv.second);
  }
  return dst;
}

class resolver {
 public:
  resolver(const base::Context& ctx, const std::vector<ConfigProviderPtr>& providers) : ctx(ctx) {
    // Of two providers with the same scheme, the later one in the list wins.
    for (const auto& p : providers) byScheme[p->Scheme()] = p;
  }

  base::Result<YAML::Node> retrieve(const std::string& uri) {
    // The scheme is what stands before the first colon: file:/etc/a.yaml gives file. The provider
    // still gets the whole URI and cuts its own prefix off.
    const auto colon = uri.find(':');
    if (colon == std::string::npos || colon == 0) {
      return base::Error::New(base::Sprintf("invalid uri: %q", uri));
    }
    auto it = byScheme.find(uri.substr(0, colon));
    if (it == byScheme.end()) {
      return base::Error::New(base::Sprintf("scheme %q is not supported for uri %q", uri.substr(0, colon), uri));
    }
    auto text = it->second->Retrieve(ctx, uri);
    if (!text.ok()) return text.error();
    return load(*text, uri);
  }

  // Replaces every "${uri}" below node, at most a few levels deep so that a value naming itself
  // cannot go on for ever.
  base::Error expand(YAML::Node node, int depth = 0) {
    // Depth grows with each nested map or list as well as with a placeholder that is followed, so
    // plain nesting counts towards the limit too.
    if (depth > 8) return base::Error::New("configuration expansion is nested too deeply");
    if (node.IsMap()) {
      for (auto kv : node) {
        if (auto err = expandValue(node[kv.first.as<std::string>()], depth)) return err;
      }
    } else if (node.IsSequence()) {
      for (size_t i = 0; i < node.size(); ++i) {
        if (auto err = expandValue(node[i], depth)) return err;
      }
    }
    return {};
  }

 private:
  // v is passed by value yet still names the node in the tree, so assigning to it changes the
  // configuration itself.
  base::Error expandValue(YAML::Node v, int depth) {
    if (!v.IsScalar()) return expand(v, depth + 1);
    const std::string text = v.as<std::string>();
    if (text.find("${") == std::string::npos) return {};
    // A value that is one placeholder from end to end takes on the retrieved node whole, so it can
    // become a map, list or number. For ${env:A}, 8 characters long, substr(2, 5) leaves env:A.
    if (text.starts_with("${") && text.ends_with("}") && text.find("${", 2) == std::string::npos) {
      auto got = retrieve(text.substr(2, text.size() - 3));
      if (!got.ok()) return got.error();
      if (auto err = expand(*got, depth + 1)) return err;
      v = *got;
      return {};
    }
    // Placeholders inside longer text are joined as text. In a-${env:X}-b, at is 2 and end is 9,
    // so env:X is retrieved and pos moves to 10, where copying resumes. An unclosed ${ ends the
    // loop and stays in the text as written.
    std::string out;
    size_t pos = 0;
    while (true) {
      const size_t at = text.find("${", pos);
      if (at == std::string::npos) break;
      const size_t end = text.find('}', at);
      if (end == std::string::npos) break;
      auto got = retrieve(text.substr(at + 2, end - at - 2));
      if (!got.ok()) return got.error();
      if (!got->IsScalar()) return base::Error::New(base::Sprintf("expanding %q: a map cannot be part of a text", text));
      out += text.substr(pos, at - pos) + got->as<std::string>();
      pos = end + 1;
    }
    v = out + text.substr(pos);
    return {};
  }

  const base::Context& ctx;
  std::map<std::string, ConfigProviderPtr> byScheme;
};

class fileProvider final : public ConfigProvider {
 public:
  std::string Scheme() const override { return "file"; }
  base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override {
    auto data = base::ReadFile(uri.substr(5));
    if (!data.ok()) return base::Error::New(base::Sprintf("unable to read the file %s: %v", uri.substr(5), data.error()));
    return *data;
  }
};

class envProvider final : public ConfigProvider {
 public:
  std::string Scheme() const override { return "env"; }
  base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override {
    return platform::LookupEnv(uri.substr(4)).value_or("");
  }
};

class yamlProvider final : public ConfigProvider {
 public:
  std::string Scheme() const override { return "yaml"; }
  // "yaml:a::b: 1" is the map a → b → 1, as the collector's inline form writes nested keys.
  base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override {
    std::string body = uri.substr(5);
    // The split is at the first colon followed by a space, so the :: inside a::b does not match.
    // Text without such a colon is passed on as it is.
    const auto colon = body.find(": ");
    if (colon == std::string::npos) return body;
    std::string path = body.substr(0, colon), value = body.substr(colon + 2), out, indent;
    size_t pos = 0;
    while (true) {
      const size_t sep = path.find("::", pos);
      // Each path part goes on its own line, two spaces deeper than the last. For a::b: 1 the text
      // becomes a: on one line and b: 1 indented below it.
      out += indent + path.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos) + ":";
      if (sep == std::string::npos) break;
      out += "\n";
      indent += "  ";
      pos = sep + 2;
    }
    return out + " " + value + "\n";
  }
};

}  // namespace

ConfigProviderPtr NewFileProvider() { return std::make_shared<fileProvider>(); }
ConfigProviderPtr NewEnvProvider() { return std::make_shared<envProvider>(); }
ConfigProviderPtr NewYAMLProvider() { return std::make_shared<yamlProvider>(); }

namespace {

// Merging comes before expansion, so a placeholder overridden by a later URI is never retrieved.
base::Result<YAML::Node> resolve(const base::Context& ctx, const std::vector<std::string>& uris,
                                 const std::vector<ConfigProviderPtr>& providers) try {
  resolver r(ctx, providers);
  YAML::Node merged(YAML::NodeType::Map);
  for (const auto& uri : uris) {
    auto got = r.retrieve(uri);
    if (!got.ok()) return got.error();
    // An empty source adds nothing, whereas a list or scalar at the top is refused because it
    // cannot be merged by key.
    if (got->IsNull()) continue;
    if (!got->IsMap()) return base::Error::New(base::Sprintf("retrieved value from %q is not a map", uri));
    merged = mergeInto(merged, *got);
  }
  if (auto err = r.expand(merged)) return err;
  return merged;
} catch (const YAML::Exception& e) {
  return base::Error::New(base::Sprintf("resolving the configuration: %s", e.what()));
}

base::Result<std::string> emit(const YAML::Node& node, std::string_view what) try {
  YAML::Emitter out;
  out << node;
  return std::string(out.c_str());
} catch (const YAML::Exception& e) {
  return base::Error::New(base::Sprintf("%s: %s", what, e.what()));
}

// Writes through operator[], which turns missing or null sections into maps but throws on a
// scalar. Other keys under service and telemetry are kept.
base::Error forceOwnTelemetry(YAML::Node& config) try {
  if (!config.IsMap()) config = YAML::Node(YAML::NodeType::Map);
  config["service"]["telemetry"]["logs"]["level"] = "warn";
  config["service"]["telemetry"]["metrics"]["level"] = "none";
  config["service"]["telemetry"]["metrics"]["address"] = "";
  return {};
} catch (const YAML::Exception& e) {
  return base::Error::New(base::Sprintf("the configuration's service section is not a map: %s", e.what()));
}

// Whether forcing meets a scalar where it writes a map. Its error tells where the scalar stands
// in the resolved text, which only that text read back knows.
bool meetsScalar(const YAML::Node& config) {
  if (!config.IsMap()) return false;
  // Lookups on a const Node do not insert missing keys, and presence is tested before the type
  // because asking a missing node for its type throws.
  const YAML::Node service = config["service"];
  if (!service || !service.IsMap()) return service && service.IsScalar();
  const YAML::Node telemetry = service["telemetry"];
  if (!telemetry || !telemetry.IsMap()) return telemetry && telemetry.IsScalar();
  const YAML::Node logs = telemetry["logs"], metrics = telemetry["metrics"];
  return (logs && logs.IsScalar()) || (metrics && metrics.IsScalar());
}

}  // namespace

base::Result<std::string> ResolveConfig(const base::Context& ctx, const std::vector<std::string>& uris,
                                        const std::vector<ConfigProviderPtr>& providers) {
  auto merged = resolve(ctx, uris, providers);
  if (!merged.ok()) return merged.error();
  return emit(*merged, "resolving the configuration");
}

base::Result<std::string> ForceOwnTelemetry(std::string_view config) {
  auto node = load(config, "the configuration");
  if (!node.ok()) return node.error();
  if (auto err = forceOwnTelemetry(*node)) return err;
  return emit(*node, "the configuration's service section is not a map");
}

// The text of ForceOwnTelemetry(ResolveConfig(...)) without writing the merged tree out and
// reading it back: emitting a tree and loading it again gives the same tree.
base::Result<std::string> ResolveConfigWithOwnTelemetryForced(const base::Context& ctx, const std::vector<std::string>& uris,
                                                              const std::vector<ConfigProviderPtr>& providers) {
  auto merged = resolve(ctx, uris, providers);
  if (!merged.ok()) return merged.error();
  // With service: 5, for example, forcing is bound to fail, so the tree is written out and loaded
  // again to give the error a position in the text.
  if (meetsScalar(*merged)) {
    auto text = emit(*merged, "resolving the configuration");
    if (!text.ok()) return text.error();
    return ForceOwnTelemetry(*text);
  }
  // Nothing resolved is written "{}", which reads back as a flow map: the forced sections
  // then follow in flow style too.
  if (merged->size() == 0) merged->SetStyle(YAML::EmitterStyle::Flow);
  if (auto err = forceOwnTelemetry(*merged)) return err;
  return emit(*merged, "resolving the configuration");
}

}  // namespace norvak::otel::collector
