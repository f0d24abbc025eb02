/*
 * Turns one or more Compose files and a set of variables into a single Project. NewProjectOptions
 * runs the option functions over a ProjectOptions, each building on what earlier ones stored
 * there. ProjectFromOptions reads the chosen files and LoadText takes ready text; both end in
 * loadDocuments, which checks, expands and merges the documents in order and then settles
 * services, name and paths. A copied YAML::Node is a handle to the same tree, so helpers that take
 * a node by value still edit the caller's tree, and code that needs independence calls
 * YAML::Clone.
 */
#include "common/pkg/composeloader/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "platform/env.h"

// POSIX leaves this declaration to the program. WithOsEnv walks the array up to its null end.
extern char** environ;

namespace norvak::composeloader {
namespace fs = std::filesystem;
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("compose");
  return l;
}

// Deeper trees than any Compose file needs are refused before they exhaust the stack.
constexpr int kMaxDepth = 64;
// Aliases let a short file stand for a tree of billions of nodes; every walk below visits the
// tree with its aliases expanded, so the expanded size is bounded first.
constexpr size_t kMaxExpandedNodes = 1'000'000;

// Takes one from left for each visit, keys and values alike: a map of two scalar entries costs 5.
// Because left is shared by reference through the recursion, a subtree reached through several
// aliases is paid for each time. The walk stops as soon as the budget or the depth runs out.
bool withinBudget(const YAML::Node& node, size_t& left, int depth) {
  if (left == 0 || depth > kMaxDepth) return false;
  --left;
  if (node.IsSequence()) {
    for (const auto& e : node) {
      if (!withinBudget(e, left, depth + 1)) return false;
    }
  } else if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!withinBudget(it->first, left, depth + 1) || !withinBudget(it->second, left, depth + 1)) return false;
    }
  }
  return true;
}

// Keys are names everywhere in the model: a sequence or a mapping as a key ("? [a]: b") names
// nothing the loader could read.
bool scalarKeys(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return false;
  if (node.IsSequence()) {
    for (const auto& e : node) {
      if (!scalarKeys(e, depth + 1)) return false;
    }
  } else if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      // A null key passes as well as a scalar one. Keys are not descended into, since an accepted
      // key has no children.
      if (!(it->first.IsScalar() || it->first.IsNull()) || !scalarKeys(it->second, depth + 1)) return false;
    }
  }
  return true;
}

// The cast is needed because isalnum is undefined for negative values, which bytes of non-ASCII
// text have where char is signed.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Expands scalars in place through the shared handle. In mappings only the values are expanded; a
// key containing a dollar sign stays as written.
base::Error interpolateNode(YAML::Node node, const EnvMap& env, int depth) {
  if (depth > kMaxDepth) return base::Error::New("compose file nested too deeply");
  if (node.IsScalar()) {
    auto v = Interpolate(node.Scalar(), env);
    if (!v.ok()) return v.error();
    if (*v != node.Scalar()) node = *v;
    return {};
  }
  if (node.IsSequence()) {
    for (size_t i = 0; i < node.size(); ++i) {
      if (auto err = interpolateNode(node[i], env, depth + 1)) return err;
    }
  } else if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (auto err = interpolateNode(it->second, env, depth + 1)) return err;
    }
  }
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  std::stringstream ss;
  // Standard input is read to its end, so a second "-" in the same run would find nothing left.
  if (path == "-") {
    ss << std::cin.rdbuf();
    return ss.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  // Streaming an empty file sets the fail bit on ss, but ss.str() is then simply empty, so an
  // empty file is not an error at this level.
  ss << in.rdbuf();
  return ss.str();
}

// Lists whose entries add up across files; every other list of a later file replaces the earlier.
bool appendsAcrossFiles(std::string_view key) {
  static const std::set<std::string_view> keys = {"ports", "expose", "volumes", "secrets", "configs",
                                                   "dns",   "extra_hosts", "env_file", "cap_add", "cap_drop"};
  return keys.contains(key);
}

// Mappings written as lists of "KEY=VALUE" entries, which files may give in either form.
bool isKeyValueMapping(std::string_view key) {
  return key == "environment" || key == "labels" || key == "args" || key == "annotations" || key == "sysctls";
}

// Brings the list form to the mapping form so that merge can work key by key. The first equals
// sign splits, so "A=1=2" gives A the value "1=2"; a bare "A" gets null, and a repeated key keeps
// its last value. A list with a non-scalar entry is returned unchanged and then merges as an
// ordinary list.
YAML::Node asMapping(const YAML::Node& n) {
  if (!n.IsSequence()) return n;
  YAML::Node m(YAML::NodeType::Map);
  for (const auto& e : n) {
    if (!e.IsScalar()) return n;
    const std::string text = e.Scalar();
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      m[text] = YAML::Node(YAML::NodeType::Null);
    } else {
      m[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  return m;
}

// YAML merge keys ("<<: *defaults"): the entries of the merged mappings that the mapping does not
// set itself, as Compose files use them to share a service's settings.
base::Error resolveMergeKeys(YAML::Node node, int depth) {
  if (depth > kMaxDepth) return base::Error::New("compose file nested too deeply");
  if (node.IsSequence()) {
    for (size_t i = 0; i < node.size(); ++i) {
      if (auto err = resolveMergeKeys(node[i], depth + 1)) return err;
    }
    return {};
  }
  if (!node.IsMap()) return {};
  if (YAML::Node merged = node["<<"]; merged) {
    std::vector<YAML::Node> sources;
    if (merged.IsMap()) sources.push_back(merged);
    if (merged.IsSequence()) {
      for (const auto& m : merged) {
        if (m.IsMap()) sources.push_back(m);
      }
    }
    // The handles in sources keep the merged mappings alive after the key is removed.
    node.remove("<<");
    for (const YAML::Node& src : sources) {
      for (auto it = src.begin(); it != src.end(); ++it) {
        const std::string k = it->first.as<std::string>();
        // A key is added only while absent, so the mapping's own entries win over merged ones and
        // an earlier source wins over a later one. The clone keeps later edits, such as
        // interpolation, from reaching the source mapping.
        if (!node[k]) node[k] = YAML::Clone(it->second);
      }
    }
  }
  // Runs after the copying so that merge keys nested inside the copied entries are resolved too.
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (auto err = resolveMergeKeys(it->second, depth + 1)) return err;
  }
  return {};
}

// Builds a new tree in which over takes precedence, leaving both arguments unchanged. The key
// under which the two values stand selects the treatment: mappings merge entry by entry, the lists
// named in appendsAcrossFiles add up, and anything else is replaced. Thus ports [80] and [80, 443]
// give [80, 443], command [a] and [b] give [b], and environment {A: 0, B: 2} with the list ["A=1"]
// gives {A: 1, B: 2}.
YAML::Node merge(const YAML::Node& baseIn, const YAML::Node& overIn, std::string_view key, int depth) {
  const bool kv = isKeyValueMapping(key);
  const YAML::Node base = kv ? asMapping(baseIn) : baseIn;
  const YAML::Node over = kv ? asMapping(overIn) : overIn;
  // The first file meets a null model here and is cloned whole.
  if (depth > kMaxDepth || !base || base.IsNull()) return YAML::Clone(over);
  if (base.IsMap() && over.IsMap()) {
    YAML::Node out = YAML::Clone(base);
    for (auto it = over.begin(); it != over.end(); ++it) {
      const std::string k = it->first.as<std::string>();
      // For a key that only over has, out[k] is undefined and the inner call returns a clone of
      // the new value.
      out[k] = merge(out[k], it->second, k, depth + 1);
    }
    return out;
  }
  if (base.IsSequence() && over.IsSequence() && appendsAcrossFiles(key)) {
    YAML::Node out = YAML::Clone(base);
    std::set<std::string> seen;
    for (const auto& e : base) {
      if (e.IsScalar()) seen.insert(e.Scalar());
    }
    for (const auto& e : over) {
      // Entries are compared by their exact text, and repeats within over drop out as well. A
      // long-form entry is a mapping, so it is appended even if an equal one is present.
      if (e.IsScalar() && !seen.insert(e.Scalar()).second) continue;
      out.push_back(YAML::Clone(e));
    }
    return out;
  }
  return YAML::Clone(over);
}

// Works on the text alone: links are not followed and the path need not exist. With dir "/a/b",
// "../c" becomes "/a/c", while empty and absolute paths come back unchanged.
std::string absolute(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  if (path == "~" || path.starts_with("~/")) return platform::Getenv("HOME") + path.substr(1);
  return (fs::path(dir) / path).lexically_normal().string();
}

bool looksLikeURL(const std::string& s) {
  return s.find("://") != std::string::npos || s.starts_with("git@") || s.starts_with("github.com/");
}

// Edits the model in place. Relative paths count from the project's working directory, not from
// the folder of the file that mentioned them, because after merging the model no longer records
// which file an entry came from.
void resolvePaths(YAML::Node& model, const std::string& dir) {
  for (const char* kind : {"secrets", "configs"}) {
    YAML::Node objects = model[kind];
    if (!objects.IsMap()) continue;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      YAML::Node o = it->second;
      if (o.IsMap() && o["file"] && o["file"].IsScalar()) o["file"] = absolute(dir, o["file"].Scalar());
    }
  }
  YAML::Node services = model["services"];
  if (!services.IsMap()) return;
  for (auto it = services.begin(); it != services.end(); ++it) {
    YAML::Node svc = it->second;
    if (!svc.IsMap()) continue;
    // A build value may name a remote repository instead of a folder; joining that to dir would
    // destroy it.
    if (YAML::Node b = svc["build"]; b.IsScalar() && !looksLikeURL(b.Scalar())) {
      svc["build"] = absolute(dir, b.Scalar());
    } else if (b.IsMap() && b["context"] && b["context"].IsScalar() && !looksLikeURL(b["context"].Scalar())) {
      b["context"] = absolute(dir, b["context"].Scalar());
    }
    if (YAML::Node ef = svc["env_file"]; ef.IsScalar()) {
      svc["env_file"] = absolute(dir, ef.Scalar());
    } else if (ef.IsSequence()) {
      for (size_t i = 0; i < ef.size(); ++i) {
        if (ef[i].IsScalar()) ef[i] = absolute(dir, ef[i].Scalar());
      }
    }
    YAML::Node volumes = svc["volumes"];
    if (!volumes.IsSequence()) continue;
    for (size_t i = 0; i < volumes.size(); ++i) {
      YAML::Node v = volumes[i];
      if (v.IsScalar()) {
        const std::string text = v.Scalar();
        const size_t colon = text.find(':');
        // Without a colon the entry gives only a path inside the container, so there is no host
        // path to resolve.
        if (colon == std::string::npos) continue;
        const std::string src = text.substr(0, colon);
        // Other sources are either volume names, as in "data:/var/lib", or absolute already. With
        // dir "/p", "./web:/srv:ro" becomes "/p/web:/srv:ro", as everything from the first colon
        // on is kept.
        if (src.starts_with(".") || src.starts_with("~")) volumes[i] = absolute(dir, src) + text.substr(colon);
      } else if (v.IsMap() && ScalarOf(v, "type") == "bind" && v["source"] && v["source"].IsScalar()) {
        // Limited to bind mounts, since the source of a volume mount is a name and must not turn
        // into a path.
        v["source"] = absolute(dir, v["source"].Scalar());
      }
    }
  }
}

// Windows paths as the engine on Linux expects them: C:\a\b becomes /c/a/b.
std::string convertWindowsPath(const std::string& p) {
  // Requires a letter, a colon and a slash of either kind, so "C:a" or a volume name comes back
  // unchanged. For "D:/x\y", substr(2) drops the drive and its colon, and replacing the backslash
  // gives "/d/x/y".
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    std::string out = "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])))) + p.substr(2);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  return p;
}

void convertWindowsPaths(YAML::Node& model) {
  YAML::Node services = model["services"];
  if (!services.IsMap()) return;
  for (auto it = services.begin(); it != services.end(); ++it) {
    YAML::Node volumes = it->second["volumes"];
    if (!volumes.IsSequence()) continue;
    for (size_t i = 0; i < volumes.size(); ++i) {
      YAML::Node v = volumes[i];
      if (v.IsMap() && v["source"] && v["source"].IsScalar()) v["source"] = convertWindowsPath(v["source"].Scalar());
      if (v.IsScalar()) {
        const std::string text = v.Scalar();
        // The drive letter's colon is not the separator.
        const size_t colon = text.find(':', text.size() > 2 && text[1] == ':' ? 2 : 0);
        // In "C:\data:/data:ro" the search starts at index 2 and finds the colon at 7, which gives
        // "/c/data:/data:ro". An entry with no separator is left as it is.
        if (colon != std::string::npos) volumes[i] = convertWindowsPath(text.substr(0, colon)) + text.substr(colon);
      }
    }
  }
}

// Removes the services whose profiles are all inactive. A service without profiles, or with an
// empty list, stays, and an active "*" enables everything. Because the services leave the model,
// later steps such as checkServices do not see them.
base::Error applyProfiles(YAML::Node& model, const std::vector<std::string>& active) {
  YAML::Node services = model["services"];
  if (!services.IsMap()) return {};
  std::vector<std::string> inactive;
  for (auto it = services.begin(); it != services.end(); ++it) {
    YAML::Node profiles = it->second.IsMap() ? it->second["profiles"] : YAML::Node();
    if (!profiles || !profiles.IsSequence() || profiles.size() == 0) continue;
    bool on = false;
    for (const auto& p : profiles) {
      if (!p.IsScalar()) return base::Errorf("service %q: profiles must be a list of strings", it->first.as<std::string>());
      on = on || std::find(active.begin(), active.end(), p.Scalar()) != active.end() ||
           std::find(active.begin(), active.end(), "*") != active.end();
    }
    if (!on) inactive.push_back(it->first.as<std::string>());
  }
  // Names are collected first and removed here, since removing entries inside the loop above would
  // change the mapping being iterated.
  for (const std::string& name : inactive) services.remove(name);
  return {};
}

// Runs on each file before merging, so the message can name the file at fault. A section that is
// absent or null is accepted.
base::Error validate(const YAML::Node& model, const std::string& file) {
  if (!model.IsMap()) return base::Errorf("%s: top-level object must be a mapping", file);
  YAML::Node services = model["services"];
  if (services && !services.IsNull() && !services.IsMap()) return base::Errorf("%s: services must be a mapping", file);
  for (const char* kind : {"networks", "volumes", "secrets", "configs"}) {
    YAML::Node n = model[kind];
    if (n && !n.IsNull() && !n.IsMap()) return base::Errorf("%s: %s must be a mapping", file, kind);
  }
  return {};
}

// Must run on the merged model: an override file may give just the ports of a service whose image
// comes from an earlier file, and a check per file would refuse it.
base::Error checkServices(const YAML::Node& model) {
  YAML::Node services = model["services"];
  if (!services.IsMap()) return {};
  for (auto it = services.begin(); it != services.end(); ++it) {
    const std::string name = it->first.as<std::string>();
    const YAML::Node svc = it->second;
    if (!svc.IsMap()) return base::Errorf("service %q must be a mapping", name);
    if (!svc["image"] && !svc["build"]) {
      return base::Errorf("service %q has neither an image nor a build context specified", name);
    }
  }
  return {};
}

// The order of names is the order of preference. No match gives an empty string rather than an
// error, and further matches only cause warnings. A candidate whose status cannot be read is
// passed over as if absent.
base::Result<std::string> findFirst(const std::string& dir, const char* const* names, size_t count,
                                    const char* what, const std::function<void(const std::string&)>& warn) {
  std::vector<std::string> found;
  for (size_t i = 0; i < count; ++i) {
    std::error_code ec;
    const std::string p = (fs::path(dir) / names[i]).string();
    if (fs::is_regular_file(p, ec)) found.push_back(p);
  }
  if (found.empty()) return std::string();
  if (found.size() > 1) {
    warn(base::Sprintf("Found multiple %s with supported names: %s", what, base::Join(found, ", ")));
    warn(base::Sprintf("Using %s", found.front()));
  }
  return found.front();
}

std::function<void(const std::string&)> warner(const ProjectOptions& o) {
  if (o.Warn) return o.Warn;
  // The message is passed as an argument and not as the format, because file names in it may
  // contain percent signs.
  return [](const std::string& m) { log().Warnf("%s", m); };
}

}  // namespace

// Expands "$NAME" and "${NAME}" in a single pass, so dollar signs inside an inserted value are not
// expanded again. An unset variable gives nothing, and "$$" gives one dollar sign. With A set but
// empty and B unset, "${A:-x}" gives "x", "${A-x}" gives nothing and "${B-x}" gives "x".
base::Result<std::string> Interpolate(std::string_view s, const EnvMap& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    auto lookup = [&](const std::string& name) -> const std::string* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : &it->second;
    };
    if (i + 1 < s.size() && s[i + 1] == '{') {
      size_t end = s.find('}', i + 2);
      if (end == std::string_view::npos) return base::Errorf("invalid interpolation format for %q", s);
      std::string_view expr = s.substr(i + 2, end - i - 2);
      size_t n = 0;
      while (n < expr.size() && nameChar(expr[n])) ++n;
      std::string name(expr.substr(0, n));
      std::string_view rest = expr.substr(n);
      if (name.empty()) return base::Errorf("invalid interpolation format for %q", s);
      const std::string* v = lookup(name);
      if (rest.empty()) {
        if (v) out += *v;
      } else if (rest.starts_with(":-") || rest.starts_with("-")) {
        bool colon = rest[0] == ':';
        std::string_view def = rest.substr(colon ? 2 : 1);
        out += (v && (!colon || !v->empty())) ? *v : std::string(def);
      } else if (rest.starts_with(":?") || rest.starts_with("?")) {
        bool colon = rest[0] == ':';
        // The form with a colon also refuses an empty value; the plain "?" accepts it and refuses
        // only an unset variable.
        if (!v || (colon && v->empty())) {
          return base::Errorf("required variable %s is missing a value: %s", name, rest.substr(colon ? 2 : 1));
        }
        out += *v;
      } else {
        return base::Errorf("invalid interpolation format for %q", s);
      }
      // Leaves i on the closing brace, which the loop's increment then steps over.
      i = end;
      continue;
    }
    size_t n = i + 1;
    while (n < s.size() && nameChar(s[n])) ++n;
    // No name follows, so the dollar sign is ordinary text, as in "a $ b".
    if (n == i + 1) {
      out += '$';
      continue;
    }
    if (const std::string* v = lookup(std::string(s.substr(i + 1, n - i - 1)))) out += *v;
    // The name ended before n; stepping back by one lets the loop's increment land on the first
    // character after it.
    i = n - 1;
  }
  return out;
}

// Measures the expanded tree before touching it, so a tree refused for its size is unchanged. A
// failure during the expansion itself can leave earlier values already replaced.
base::Error InterpolateNode(YAML::Node node, const EnvMap& env) {
  if (size_t left = kMaxExpandedNodes; !withinBudget(node, left, 0)) {
    return base::Error::New("compose file too large or nested too deeply once its aliases are expanded");
  }
  return interpolateNode(node, env, 0);
}

// Accepts "my-app_1" and refuses an empty name, "-app" and "App". Names are only judged here, not
// repaired; NormalizeProjectName does that for names derived from a folder.
base::Error CheckProjectName(std::string_view name) {
  bool ok = !name.empty() && (std::islower(static_cast<unsigned char>(name[0])) ||
                              std::isdigit(static_cast<unsigned char>(name[0])));
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
          c == '_')) {
      ok = false;
    }
  }
  if (!ok) {
    return base::Errorf(
        "invalid project name %q: must consist only of lowercase alphanumeric characters, hyphens, and underscores "
        "as well as start with a letter or number",
        name);
  }
  return {};
}

// Drops unsuitable characters instead of replacing them: "My App (2)" gives "myapp2". Leading
// hyphens and underscores go last, so "_cache" gives "cache". The result can be empty, which
// CheckProjectName then refuses.
std::string NormalizeProjectName(std::string_view text) {
  std::string out;
  for (char c : text) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isalnum(static_cast<unsigned char>(l)) || l == '-' || l == '_') out += l;
  }
  while (!out.empty() && !std::isalnum(static_cast<unsigned char>(out[0]))) out.erase(0, 1);
  return out;
}

// Returns only the variables the text itself sets; lookup just serves the expansion. Lines already
// read take precedence over lookup, so after "A=1" the line "B=$A-x" gives "1-x" whatever lookup
// holds for A. A repeated name keeps its last value.
base::Result<EnvMap> ParseEnvFile(std::string_view text, const EnvMap& lookup) {
  EnvMap env;
  int lineNo = 0;
  for (std::string line : base::Split(text, "\n")) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = base::TrimSpace(line);
    if (l.empty() || l[0] == '#') continue;
    if (l.starts_with("export ")) l = base::TrimSpace(l.substr(7));
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return base::Errorf("line %d: unexpected character in variable name %q", lineNo, std::string(l));
    }
    const std::string key(base::TrimSpace(l.substr(0, eq)));
    for (char c : key) {
      if (!nameChar(c) && c != '.' && c != '-') {
        return base::Errorf("line %d: unexpected character %q in variable name %q", lineNo, std::string(1, c), key);
      }
    }
    std::string_view raw = base::TrimSpace(l.substr(eq + 1));
    std::string value;
    if (!raw.empty() && raw[0] == '\'') {
      const size_t end = raw.find('\'', 1);
      if (end == std::string_view::npos) return base::Errorf("line %d: unterminated quoted value", lineNo);
      // Single quotes keep the text literal, with neither escapes nor variables. Text after the
      // closing quote is ignored.
      value = std::string(raw.substr(1, end - 1));
    } else if (!raw.empty() && raw[0] == '"') {
      size_t i = 1;
      for (; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          const char e = raw[++i];
          // A backslash before any other character yields that character, so an escaped double
          // quote becomes part of the value and does not end it.
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
          value += raw[i];
        }
      }
      if (i >= raw.size()) return base::Errorf("line %d: unterminated quoted value", lineNo);
      EnvMap scope = lookup;
      for (const auto& [k, v] : env) scope[k] = v;
      auto expanded = Interpolate(value, scope);
      if (!expanded.ok()) return expanded.error();
      value = *expanded;
    } else {
      // An unquoted value ends at a comment that a blank introduces.
      if (const size_t hash = raw.find(" #"); hash != std::string_view::npos) raw = base::TrimSpace(raw.substr(0, hash));
      EnvMap scope = lookup;
      for (const auto& [k, v] : env) scope[k] = v;
      auto expanded = Interpolate(raw, scope);
      if (!expanded.ok()) return expanded.error();
      value = *expanded;
    }
    env[key] = value;
  }
  return env;
}

// An absent key, a value that is not a scalar and a node that is not a mapping all give an empty
// string, so the result cannot tell these from an empty value.
std::string ScalarOf(const YAML::Node& node, const char* key) {
  if (!node.IsMap()) return "";
  YAML::Node v = node[key];
  return v && v.IsScalar() ? v.Scalar() : "";
}

std::vector<std::string> Project::ServiceNames() const {
  std::vector<std::string> names;
  YAML::Node services = Model["services"];
  if (services.IsMap()) {
    for (auto it = services.begin(); it != services.end(); ++it) names.push_back(it->first.as<std::string>());
  }
  return names;
}

namespace {

// The maps of the model whose values are texts, whatever they look like: a label "true" must
// come back as the text "true", not as a truth value that a reader spells its own way ("True").
bool holdsTexts(const std::string& key) {
  return key == "labels" || key == "environment" || key == "args" || key == "annotations";
}

// texts: node is such a map, or a scalar value of one.
void emitModel(YAML::Emitter& out, const YAML::Node& node, bool texts) {
  if (node.IsMap()) {
    out << YAML::BeginMap;
    for (const auto& kv : node) {
      out << YAML::Key << kv.first << YAML::Value;
      const bool textMap = kv.second.IsMap() && kv.first.IsScalar() && holdsTexts(kv.first.Scalar());
      // The flag reaches only the scalars directly inside a text map; a nested mapping there
      // starts afresh under its own key. The label {on: true} is therefore written with its value
      // as "true" in quotes.
      emitModel(out, kv.second, textMap || (texts && kv.second.IsScalar()));
    }
    out << YAML::EndMap;
  } else if (node.IsSequence()) {
    out << YAML::BeginSeq;
    for (const auto& item : node) emitModel(out, item, false);
    out << YAML::EndSeq;
  } else if (texts && node.IsScalar()) {
    // A null, such as a bare KEY under environment, is not a scalar and so stays null instead of
    // turning into an empty text.
    out << YAML::DoubleQuoted << node.Scalar();
  } else {
    out << node;
  }
}

}  // namespace

base::Result<std::string> Project::MarshalYAML() const {
  YAML::Emitter out;
  emitModel(out, Model, false);
  // The emitter records a failure instead of throwing, so its state has to be checked before the
  // text is used.
  if (!out.good()) return base::Errorf("writing the compose model: %s", out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// Applies ops in the given order and stops at the first error. The order matters: WithEnvFiles
// looks in WorkingDir, WithDotEnv reads the EnvFiles it chose, and WithConfigFileEnv and
// WithResolvedPaths consult the Environment filled by then.
base::Result<ProjectOptions> NewProjectOptions(std::vector<std::string> configs,
                                               const std::vector<ProjectOption>& ops) {
  ProjectOptions o;
  o.ConfigPaths = std::move(configs);
  for (const ProjectOption& op : ops) {
    if (base::Error err = op(o)) return err;
  }
  return o;
}

ProjectOption WithWorkingDirectory(std::string dir) {
  return [dir = std::move(dir)](ProjectOptions& o) -> base::Error {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) return base::Errorf("%s: %s", dir, ec.message());
    // Trailing slashes are cut because the last path component can become the project name, and
    // for "/srv/app/" that component would be empty. The root itself keeps its slash.
    o.WorkingDir = abs.lexically_normal().string();
    while (o.WorkingDir.size() > 1 && o.WorkingDir.back() == '/') o.WorkingDir.pop_back();
    return {};
  };
}

ProjectOption WithOsEnv() {
  return [](ProjectOptions& o) -> base::Error {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      o.Environment[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    return {};
  };
}

// Files named by the caller are taken as they are. Otherwise the choice is the .env file of the
// working directory, unless COMPOSE_DISABLE_ENV_FILE turns it off; that variable is read from the
// process, so it counts even if WithOsEnv has not run.
ProjectOption WithEnvFiles(std::vector<std::string> files) {
  return [files = std::move(files)](ProjectOptions& o) -> base::Error {
    if (!files.empty()) {
      o.EnvFiles = files;
      return {};
    }
    if (auto v = platform::LookupEnv("COMPOSE_DISABLE_ENV_FILE")) {
      auto disabled = base::ParseBool(*v);
      if (!disabled.ok()) return disabled.error();
      if (*disabled) {
        o.EnvFiles.clear();
        return {};
      }
    }
    const std::string dir = o.WorkingDir.empty() ? fs::current_path().string() : o.WorkingDir;
    const std::string dotEnv = (fs::path(dir) / ".env").string();
    struct stat st {};
    if (::stat(dotEnv.c_str(), &st) != 0) {
      // Having no .env file is normal. Other failures, such as denied access, are reported so that
      // its settings do not go missing silently.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return base::PathErrno("stat", dotEnv, errno);
    }
    if (!S_ISDIR(st.st_mode)) o.EnvFiles = {dotEnv};
    return {};
  };
}

ProjectOption WithDotEnv() {
  return [](ProjectOptions& o) -> base::Error {
    for (const std::string& f : o.EnvFiles) {
      auto text = readFile(f);
      if (!text.ok()) return text.error();
      auto vars = ParseEnvFile(*text, o.Environment);
      if (!vars.ok()) return base::Wrap(vars.error(), "failed to read " + f);
      // try_emplace keeps a value that is already present, so variables loaded earlier outrank
      // these files, and an earlier file outranks a later one.
      for (auto& [k, v] : *vars) o.Environment.try_emplace(k, v);
    }
    return {};
  };
}

ProjectOption WithConfigFileEnv() {
  return [](ProjectOptions& o) -> base::Error {
    if (!o.ConfigPaths.empty()) return {};
    auto it = o.Environment.find("COMPOSE_FILE");
    if (it == o.Environment.end() || it->second.empty()) return {};
    std::string sep = ";";
    if (auto s = o.Environment.find("COMPOSE_PATH_SEPARATOR"); s != o.Environment.end() && !s->second.empty()) {
      sep = s->second;
    }
    for (const std::string& f : base::Split(it->second, sep)) {
      if (f == "-") {
        o.ConfigPaths.push_back(f);
        continue;
      }
      // Made absolute here because readFile would otherwise open the path relative to the
      // process's current folder, which may differ from WorkingDir.
      const std::string abs = absolute(o.WorkingDir.empty() ? fs::current_path().string() : o.WorkingDir, f);
      std::error_code ec;
      if (!fs::exists(abs, ec)) return base::PathErrno("stat", abs, ENOENT);
      o.ConfigPaths.push_back(abs);
    }
    return {};
  };
}

// Climbs from the working directory towards the root and stops at the first folder with a Compose
// file. Paths chosen earlier switch the search off. Finding nothing is not an error here;
// loadDocuments reports the empty list.
ProjectOption WithDefaultConfigPath() {
  return [](ProjectOptions& o) -> base::Error {
    if (!o.ConfigPaths.empty()) return {};
    auto warn = warner(o);
    fs::path dir = o.WorkingDir.empty() ? fs::current_path() : fs::path(o.WorkingDir);
    for (;;) {
      auto found = findFirst(dir.string(), kDefaultFileNames, std::size(kDefaultFileNames), "config files", warn);
      if (!found.ok()) return found.error();
      if (!found->empty()) {
        o.ConfigPaths.push_back(*found);
        // The override file is sought only beside the file just found, and is added second so that
        // it merges on top.
        auto over = findFirst(dir.string(), kDefaultOverrideFileNames, std::size(kDefaultOverrideFileNames),
                              "override files", warn);
        if (!over.ok()) return over.error();
        if (!over->empty()) o.ConfigPaths.push_back(*over);
        return {};
      }
      // The root is its own parent, which ends the climb.
      if (dir == dir.parent_path() || dir.empty()) return {};
      dir = dir.parent_path();
    }
  };
}

ProjectOption WithResolvedPaths(bool on) {
  return [on](ProjectOptions& o) -> base::Error {
    o.ResolvePaths = on;
    if (auto it = o.Environment.find("COMPOSE_CONVERT_WINDOWS_PATHS"); it != o.Environment.end()) {
      auto b = base::ParseBool(it->second);
      // A value that does not parse as a truth value counts as off and is not reported.
      o.ConvertWindowsPaths = b.ok() && *b;
    }
    return {};
  };
}

ProjectOption WithProfiles(std::vector<std::string> profiles) {
  return [profiles = std::move(profiles)](ProjectOptions& o) -> base::Error {
    o.Profiles = profiles;
    return {};
  };
}

ProjectOption WithName(std::string name) {
  return [name = std::move(name)](ProjectOptions& o) -> base::Error {
    o.Name = name;
    return {};
  };
}

namespace {

// Shared by both entry points. Each document is made complete on its own before it is merged over
// those before it, so later documents win and errors can name their file. Steps that need the
// whole picture, such as profiles, the service check and the name, come after the loop.
base::Result<Project> loadDocuments(const std::vector<std::pair<std::string, std::string>>& docs,
                                    const ProjectOptions& options) {
  if (docs.empty()) return base::Error::New("no configuration file provided: not found");
  Project p;
  p.WorkingDir = options.WorkingDir.empty() ? fs::current_path().string() : options.WorkingDir;
  p.Environment = options.Environment;
  YAML::Node model;
  for (const auto& [path, text] : docs) {
    p.ComposeFiles.push_back(path);
    YAML::Node doc;
    try {
      doc = YAML::Load(text);
    } catch (const YAML::Exception& ex) {
      return base::Errorf("parsing %s: %s", path, ex.what());
    }
    // A text that is blank or holds only comments also parses to null.
    if (doc.IsNull()) return base::Errorf("%s: empty compose file", path);
    // Has to come first among the walks, since the ones that follow visit every alias in full.
    if (size_t left = kMaxExpandedNodes; !withinBudget(doc, left, 0)) {
      return base::Errorf("%s: compose file too large or nested too deeply once its aliases are expanded", path);
    }
    // Later steps read keys with as<std::string>(), which throws for a sequence or a mapping.
    if (!scalarKeys(doc, 0)) return base::Errorf("%s: mapping keys must be strings", path);
    if (base::Error err = validate(doc, path)) return err;
    // Done per document, because an alias cannot refer to an anchor in another one, and before
    // interpolation, so that the copied entries are expanded as well.
    if (base::Error err = resolveMergeKeys(doc, 0)) return base::Wrap(err, path);
    if (base::Error err = InterpolateNode(doc, options.Environment)) return base::Wrap(err, path);
    model = merge(model, doc, "", 0);
  }
  if (base::Error err = applyProfiles(model, options.Profiles)) return err;
  if (base::Error err = checkServices(model)) return err;
  if (auto it = options.Environment.find("COMPOSE_PROJECT_NAME"); it != options.Environment.end() && !it->second.empty()) {
    p.Name = it->second;
  } else if (!options.Name.empty()) {
    p.Name = options.Name;
  } else if (std::string top = ScalarOf(model, "name"); !top.empty()) {
    p.Name = top;
  } else {
    // The last resort: "/srv/My.App" gives "myapp". The root folder has no last component and
    // gives an empty name, which the check below refuses.
    p.Name = NormalizeProjectName(fs::path(p.WorkingDir).filename().string());
  }
  if (base::Error err = CheckProjectName(p.Name)) return err;
  // Written back so that the model, and the text MarshalYAML makes from it, carries the name that
  // was finally chosen.
  model["name"] = p.Name;
  if (options.ResolvePaths) resolvePaths(model, p.WorkingDir);
  if (options.ConvertWindowsPaths) convertWindowsPaths(model);
  p.Model = model;
  return p;
}

}  // namespace

// Reads every file before parsing any, so an unreadable file is reported ahead of a syntax error
// in an earlier one.
base::Result<Project> ProjectFromOptions(const ProjectOptions& options) {
  std::vector<std::pair<std::string, std::string>> docs;
  for (const std::string& path : options.ConfigPaths) {
    auto text = readFile(path);
    if (!text.ok()) return text.error();
    docs.emplace_back(path, std::move(*text));
  }
  return loadDocuments(docs, options);
}

// Opens nothing: path only labels error messages and the entry in ComposeFiles, and
// options.ConfigPaths is not consulted.
base::Result<Project> LoadText(std::string_view text, const std::string& path, const ProjectOptions& options) {
  return loadDocuments({{path, std::string(text)}}, options);
}

}  // namespace norvak::composeloader
