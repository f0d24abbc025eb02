/*
 * Patches YAML and TOML configuration by turning the text into JSON values, changing those and
 * writing them out again, so comments and the original key order are lost. YAML is split into
 * documents, loaded by yaml-cpp and converted by toJSON, where resolvePlain gives unquoted scalars
 * their type. The emitter asks the same function which strings need quotes, so reading and writing
 * must change together. TOML takes the parallel path through tomlToJSON and jsonToTOML. Exceptions
 * from the parsers and from applying patches are caught here and returned as errors.
 */
#include "kubeclusters/pkg/internal/patch/patch.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml++/toml.h>

#include "base/format.h"
#include "base/regex.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::internal::patch {
namespace {

using json = nlohmann::json;
constexpr size_t kMaxDocumentBytes = 64 * 1024;
// Bounds the recursion of toJSON, tomlToJSON and jsonToTOML, with the root at depth 0. In toJSON a
// node at depth 512 still converts and one at 513 is an error.
constexpr int kMaxDepth = 512;

// The type a plain YAML scalar resolves to (the core schema).
json resolvePlain(const std::string& s) {
  static const base::Regexp intRe = base::Regexp::MustCompile(R"(^[-+]?[0-9]+$)");
  static const base::Regexp floatRe =
      base::Regexp::MustCompile(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (intRe.MatchString(s)) {
    try {
      size_t used = 0;
      // Base 10 keeps a leading zero from meaning octal: "010" gives 10. A number beyond 64 bits
      // throws and falls through to the float test, so "99999999999999999999" becomes 1e20.
      long long v = std::stoll(s, &used, 10);
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  if (floatRe.MatchString(s)) {
    try {
      double d = std::stod(s);
      // JSON has no infinity. A value out of range, such as "1e999", is therefore kept as its
      // text.
      if (std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return s;
}

base::Result<json> toJSON(const YAML::Node& n, int depth = 0) {
  if (depth > kMaxDepth) return base::Error::New("yaml: nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar "!", so "true" in quotes stays a string while a bare true
      // goes on to resolvePlain. An explicit !!str has the same effect as quotes.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return json(n.Scalar());
      return resolvePlain(n.Scalar());
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : n) {
        auto v = toJSON(item, depth + 1);
        if (!v.ok()) return v.error();
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& kv : n) {
        // JSON object keys are strings, so a scalar key is taken by its text and not resolved: 1
        // and "1" count as the same key.
        if (!kv.first.IsScalar()) return base::Error::New("yaml: a mapping key is not a scalar");
        // The last of two equal keys would win here while a YAML reader keeps the first: the
        // document would mean one thing read and another once converted.
        if (obj.contains(kv.first.Scalar())) return base::Errorf("yaml: mapping key %q already defined", kv.first.Scalar());
        auto v = toJSON(kv.second, depth + 1);
        if (!v.ok()) return v.error();
        obj[kv.first.Scalar()] = std::move(*v);
      }
      return obj;
    }
  }
  return json(nullptr);
}

void emit(YAML::Emitter& out, const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, v] : j.items()) {
        // A reader takes an implicit key of at most 1024 characters, and escapes can make a key
        // four times longer written: long keys are written in the explicit "? key" form.
        if (k.size() > 200) out << YAML::LongKey;
        out << YAML::Key;
        // A key or string that would read back as null, a boolean or a number is quoted. The
        // string "true" is written with quotes, the boolean without.
        if (!resolvePlain(k).is_string() || k.empty()) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        emit(out, v);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& v : j) emit(out, v);
      out << YAML::EndSeq;
      break;
    case json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      if (!resolvePlain(s).is_string() || s.empty()) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case json::value_t::boolean:
      out << (j.get<bool>() ? "true" : "false");
      break;
    case json::value_t::null:
      out << YAML::Null;
      break;
    default:
      // Numbers: dump gives the shortest text that reads back to the same value and keeps the
      // fraction of a whole float, as in 1.0.
      out << j.dump();
  }
}

std::string toYAML(const json& j) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, j);
  std::string s = out.c_str();
  // The emitter does not end its text with a line feed. KubeYAML appends "---" directly after it,
  // and a separator counts only at the start of a line.
  return s + "\n";
}

base::Result<json> parseYAML(const std::string& text) {
  try {
    return toJSON(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
}

// What pairs a patch with a document. A field the document lacks is left empty.
struct MatchInfo {
  std::string Kind, APIVersion;
};

base::Result<MatchInfo> matchInfoOf(const json& doc, const std::string& raw) {
  MatchInfo m;
  // Empty text or text with only comments loads as null; it gets an empty match instead of an
  // error, so such a document can pass through.
  if (doc.is_null()) return m;
  if (!doc.is_object()) return errors::Errorf("failed to parse type meta for %q", raw);
  for (auto [key, field] : {std::pair{"kind", &m.Kind}, std::pair{"apiVersion", &m.APIVersion}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return errors::Errorf("failed to parse type meta for %q", raw);
    *field = it->get<std::string>();
  }
  return m;
}

// The match is read once, at parsing. A patch that rewrites kind or apiVersion does not change
// which later patches fit the document.
struct Resource {
  std::string raw;
  json doc;
  MatchInfo match;
};

// Serves the documents to patch and the merge patches alike, so one patch text may hold several
// documents, each matched by its own kind.
base::Result<std::vector<Resource>> parseResources(const std::string& text) {
  auto docs = SplitYAMLDocuments(text);
  if (!docs.ok()) return docs.error();
  std::vector<Resource> out;
  for (auto& raw : *docs) {
    auto doc = parseYAML(raw);
    if (!doc.ok()) return errors::WithStack(doc.error());
    auto m = matchInfoOf(*doc, raw);
    if (!m.ok()) return m.error();
    out.push_back(Resource{raw, std::move(*doc), *m});
  }
  return out;
}

// Kind is compared even when empty: a patch without a kind fits only documents without one. An
// empty apiVersion in the patch fits every version.
bool fits(const MatchInfo& patch, const MatchInfo& res) {
  return patch.Kind == res.Kind && (patch.APIVersion.empty() || patch.APIVersion == res.APIVersion);
}

// TOML values as JSON and back; dates and times travel as their text.
json tomlToJSON(const toml::node& n, int depth = 0) {
  if (depth > kMaxDepth) return nullptr;
  if (auto* t = n.as_table()) {
    json o = json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = tomlToJSON(v, depth + 1);
    return o;
  }
  if (auto* a = n.as_array()) {
    json arr = json::array();
    for (const auto& v : *a) arr.push_back(tomlToJSON(v, depth + 1));
    return arr;
  }
  if (auto* s = n.as_string()) return s->get();
  if (auto* i = n.as_integer()) return i->get();
  if (auto* f = n.as_floating_point()) return f->get();
  if (auto* b = n.as_boolean()) return b->get();
  // What remains are dates and times, for which JSON has no type; toml++ prints them and the text
  // becomes a JSON string.
  std::ostringstream text;
  n.visit([&](const auto& v) { text << v; });
  return text.str();
}

// Declared ahead because the table and array overloads call each other.
void jsonToTOML(const json& j, toml::array& out, int depth);
void jsonToTOML(const json& j, toml::table& out, int depth) {
  for (const auto& [k, v] : j.items()) {
    switch (v.type()) {
      case json::value_t::object: {
        toml::table t;
        if (depth < kMaxDepth) jsonToTOML(v, t, depth + 1);
        out.insert_or_assign(k, std::move(t));
        break;
      }
      case json::value_t::array: {
        toml::array a;
        if (depth < kMaxDepth) jsonToTOML(v, a, depth + 1);
        out.insert_or_assign(k, std::move(a));
        break;
      }
      case json::value_t::string: out.insert_or_assign(k, v.get<std::string>()); break;
      case json::value_t::boolean: out.insert_or_assign(k, v.get<bool>()); break;
      case json::value_t::number_integer:
      // nlohmann keeps non-negative integers it parses as unsigned, for example those in a 6902
      // patch, while TOML has one signed 64-bit integer type; both kinds end up there.
      case json::value_t::number_unsigned: out.insert_or_assign(k, v.get<int64_t>()); break;
      case json::value_t::number_float: out.insert_or_assign(k, v.get<double>()); break;
      default: break;  // TOML has no null: the key goes
    }
  }
}
void jsonToTOML(const json& j, toml::array& out, int depth) {
  for (const auto& v : j) {
    switch (v.type()) {
      case json::value_t::object: {
        toml::table t;
        if (depth < kMaxDepth) jsonToTOML(v, t, depth + 1);
        out.push_back(std::move(t));
        break;
      }
      case json::value_t::array: {
        toml::array a;
        if (depth < kMaxDepth) jsonToTOML(v, a, depth + 1);
        out.push_back(std::move(a));
        break;
      }
      case json::value_t::string: out.push_back(v.get<std::string>()); break;
      case json::value_t::boolean: out.push_back(v.get<bool>()); break;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned: out.push_back(v.get<int64_t>()); break;
      case json::value_t::number_float: out.push_back(v.get<double>()); break;
      // A null element is left out and later ones move up: [1, null, 2] becomes [1, 2].
      default: break;
    }
  }
}

base::Result<json> parseTOML(const std::string& text) {
  try {
    toml::table t = toml::parse(text);
    return tomlToJSON(t);
  } catch (const toml::parse_error& e) {
    return base::Error::New(std::string(e.description()));
  }
}

}  // namespace

// A separator is a line feed followed by "---", so a "---" that opens the text stays in the first
// document. In "a: 1\n---\nb: 2\n" the separator is found at 4, the first document is bytes 0 to
// 3, and the next starts at 9, after the separator's line. Anything else on that line is dropped.
// Empty text gives no documents.
base::Result<std::vector<std::string>> SplitYAMLDocuments(const std::string& text) {
  std::vector<std::string> docs;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    const size_t sep = text.find("\n---", pos);
    size_t end, next;
    if (sep == std::string::npos) {
      end = next = n;
    } else {
      end = sep;
      const size_t nl = sep + 4 >= n ? std::string::npos : text.find('\n', sep + 4);
      // A separator line that ends the text ends the document too.
      next = nl == std::string::npos ? n : nl + 1;
    }
    // The size counts the separator line too: with "\n---\n" after it, a document may have at most
    // 65531 bytes.
    if (next - pos > kMaxDocumentBytes) {
      return errors::Wrap(errors::New("bufio.Scanner: token too long"), "error splitting documents");
    }
    docs.push_back(text.substr(pos, end - pos));
    pos = next;
  }
  return docs;
}

base::Result<std::string> YAMLToJSON(const std::string& yaml) {
  auto j = parseYAML(yaml);
  if (!j.ok()) return j.error();
  try {
    return j->dump();
  } catch (const json::exception& e) {
    return errors::New(std::string("yaml: ") + e.what());  // text that is not UTF-8
  }
}

base::Result<std::string> JSONToYAML(const std::string& text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return errors::New("invalid JSON");
  return toYAML(j);
}

// All patches are parsed before any is applied, so a malformed one fails the call even if it would
// fit no document. Each document then gets its merge patches in the order given, followed by its
// 6902 patches.
base::Result<std::string> KubeYAML(const std::string& toPatch, const std::vector<std::string>& patches,
                                   const std::vector<apis::config::PatchJSON6902>& patches6902) {
  auto resources = parseResources(toPatch);
  if (!resources.ok()) return errors::Wrap(resources.error(), "failed to parse yaml to patch");
  std::vector<Resource> merges;
  for (const auto& p : patches) {
    auto docs = parseResources(p);
    if (!docs.ok()) return errors::Wrap(docs.error(), "failed to parse patches");
    merges.insert(merges.end(), docs->begin(), docs->end());
  }
  struct Ops {
    json ops;
    MatchInfo match;
  };
  std::vector<Ops> ops6902;
  for (const auto& p : patches6902) {
    // Read as YAML, so the operations may be written as YAML or as JSON.
    auto ops = parseYAML(p.Patch);
    if (!ops.ok() || !ops->is_array()) {
      return errors::Wrap(ops.ok() ? errors::New("a JSON 6902 patch must be a list of operations") : ops.error(),
                          "failed to parse JSON 6902 patches");
    }
    // Builds the apiVersion as documents write it: group "kubeadm.k8s.io" and version "v1beta3"
    // give "kubeadm.k8s.io/v1beta3". Without a group the version stands alone, and if both are
    // empty any version fits.
    ops6902.push_back({*ops, {p.Kind, p.Group.empty() ? p.Version : p.Group + "/" + p.Version}});
  }
  std::string out;
  for (size_t i = 0; i < resources->size(); ++i) {
    auto& r = (*resources)[i];
    try {
      for (const auto& m : merges) {
        // In a merge patch null removes a key, objects merge key by key and an array replaces the
        // old one whole.
        if (fits(m.match, r.match)) r.doc.merge_patch(m.doc);
      }
    } catch (const json::exception& e) {
      return errors::Wrap(errors::New(e.what()), "failed to apply patch");
    }
    for (const auto& o : ops6902) {
      if (!fits(o.match, r.match)) continue;
      try {
        // patch works on a copy and throws when an operation fails, including a "test" that does
        // not hold; that ends the whole call.
        r.doc = r.doc.patch(o.ops);
      } catch (const json::exception& e) {
        return errors::Wrap(errors::New(e.what()), "failed to apply JSON 6902 patch");
      }
    }
    out += toYAML(r.doc);
    if (i + 1 < resources->size()) out += "---\n";
  }
  return out;
}

// There is no matching by kind here: every patch applies to the one document, and a later merge
// overrides an earlier one.
base::Result<std::string> TOML(const std::string& toPatch, const std::vector<std::string>& patches,
                               const std::vector<std::string>& patches6902) {
  auto doc = parseTOML(toPatch);
  if (!doc.ok()) return doc.error();
  for (const auto& p : patches) {
    auto m = parseTOML(p);
    if (!m.ok()) return m.error();
    doc->merge_patch(*m);
  }
  for (const auto& p : patches6902) {
    json ops = json::parse(p, nullptr, false);
    if (ops.is_discarded()) return errors::New("invalid JSON 6902 patch");
    try {
      *doc = doc->patch(ops);
    } catch (const json::exception& e) {
      return errors::New(e.what());
    }
  }
  // An operation on the path "" can replace the whole value, for instance by an array, but the top
  // level of a TOML document is a table.
  if (!doc->is_object()) return errors::New("the patched containerd configuration is not a table");
  toml::table t;
  jsonToTOML(*doc, t, 0);
  std::ostringstream out;
  out << toml::toml_formatter(t);
  // The writer does not escape every key it is given (a line feed inside a quoted key): a text
  // that would not read back is an error, never a broken containerd configuration.
  if (!parseTOML(out.str()).ok()) return errors::New("the patched containerd configuration cannot be written as TOML");
  return out.str() + "\n";
}

}  // namespace norvak::kubeclusters::pkg::internal::patch
