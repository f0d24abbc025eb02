/*
 * Turns a component's YAML text into a checked map and decodes single values from it. Section
 * comes first: it rejects unknown keys, so that a misspelt setting is not silently left at its
 * default. The other functions take the nodes a caller then looks up, and put the key's name into
 * their errors.
 */
#include "common/pkg/otel/collector/processor/config.h"

#include "base/format.h"
#include "base/strings.h"

namespace norvak::otel::collector::processor::internal {

base::Result<YAML::Node> Section(std::string_view type, std::string_view yaml,
                                 std::initializer_list<std::string_view> known) {
  YAML::Node node;
  // yaml-cpp reports malformed text by throwing; the exception is turned into an error here.
  try {
    node = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return base::Error::New(base::Sprintf("%s: decoding configuration: %s", type, e.what()));
  }
  // Callers index the result straight away, so a null document becomes a map with no entries.
  if (!node || node.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!node.IsMap()) return base::Error::New(base::Sprintf("%s: configuration must be a map", type));
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return base::Error::New(base::Sprintf("%s: keys must be names", type));
    const std::string key = kv.first.as<std::string>();
    bool ok = false;
    for (auto k : known) ok = ok || k == key;
    if (!ok) return base::Error::New(base::Sprintf("%s: '' has invalid keys: %s", type, key));
  }
  return node;
}

base::Result<int64_t> Int(const YAML::Node& v, std::string_view key) {
  try {
    return v.as<int64_t>();
  } catch (const YAML::Exception&) {
    return base::Error::New(base::Sprintf("'%s' expected an integer, got %q", key, v.as<std::string>("")));
  }
}

base::Result<base::Duration> Duration(const YAML::Node& v, std::string_view key) {
  const std::string text = v.as<std::string>("");
  int64_t ns = 0;
  // Integers are tried first: 1000 means 1000 nanoseconds, while "8h" fails to decode as a number
  // and goes on to ParseDuration.
  if (YAML::convert<int64_t>::decode(v, ns)) return base::Duration(ns);
  auto d = base::ParseDuration(text);
  if (!d.ok()) return base::Error::New(base::Sprintf("'%s' %v", key, d.error()));
  return *d;
}

base::Result<std::vector<std::string>> Strings(const YAML::Node& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.IsScalar()) {
    // "ps,exec" gives "ps" and "exec"; a scalar without a comma gives a list of one.
    for (auto& part : base::Split(v.as<std::string>(), ",")) out.push_back(std::string(part));
    return out;
  }
  if (!v.IsSequence()) return base::Error::New(base::Sprintf("'%s' expected a list of strings", key));
  for (const auto& e : v) out.push_back(e.as<std::string>(""));
  return out;
}

}  // namespace norvak::otel::collector::processor::internal
