/*
 * Turns a container report into one that can be sent as telemetry, replacing paths, values,
 * secrets and names with markers or hashes. redactFilter gathers the paths of a report, asks the
 * paths check once which part of each is commonly known, and then rewrites binds, mounts,
 * environment, working directory and command with that answer. Labels take a separate way through
 * redactLabels, where the label's key decides between clear text, a special redactor, a hash or
 * leaving it out. Apart from tables that are built once and then only read, no state is shared
 * between calls.
 */
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/analytics/data/redact/extensions.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::analytics::data::redact {

// One element of the dev-container metadata: only these members are read and written.
struct devcontainerVSCode {
  std::vector<std::string> Extensions;
};
BOOST_DESCRIBE_STRUCT(devcontainerVSCode, (), (Extensions))
NORVAK_TAGS(devcontainerVSCode, {"Extensions", R"(json:"extensions,omitempty")"})
struct devcontainerCustomizations {
  // Written even when empty, unlike the members tagged omitempty, so each fragment that is
  // marshalled again has a "customizations" object.
  devcontainerVSCode VSCode;
};
BOOST_DESCRIBE_STRUCT(devcontainerCustomizations, (), (VSCode))
NORVAK_TAGS(devcontainerCustomizations, {"VSCode", R"(json:"vscode")"})
struct DevcontainerMetaFragment {
  std::string ID;
  bool Privileged = false;
  std::string Entrypoint;
  devcontainerCustomizations Customizations;
  std::vector<std::string> CapAdd;
  std::vector<std::string> SecurityOpt;
  bool Init = false;
  // The option values stay as raw JSON values, because each feature defines its own.
  std::map<std::string, base::json::Any> Features;
};
BOOST_DESCRIBE_STRUCT(DevcontainerMetaFragment, (),
                      (ID, Privileged, Entrypoint, Customizations, CapAdd, SecurityOpt, Init, Features))
NORVAK_TAGS(DevcontainerMetaFragment, {"ID", R"(json:"id,omitempty")"},
            {"Privileged", R"(json:"privileged,omitempty")"}, {"Entrypoint", R"(json:"entrypoint,omitempty")"},
            {"Customizations", R"(json:"customizations")"}, {"CapAdd", R"(json:"capAdd,omitempty")"},
            {"SecurityOpt", R"(json:"securityOpt,omitempty")"}, {"Init", R"(json:"init,omitempty")"},
            {"Features", R"(json:"features,omitempty")"})

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("analytics");
  return l;
}

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kPath = "<path>";
constexpr std::string_view kConnection = "<connection>";
constexpr std::string_view kToken = "<token>";
constexpr std::string_view kSecret = "<secret>";

// Compared in lower case, so "True" and "ON" count as well. These values are kept because they
// tell nothing personal.
const std::set<std::string_view> kBooleanWords = {"true", "false", "on", "off", "yes", "no"};
// A command whose program is one of these is reported with all of its arguments.
const std::set<std::string_view> kWholeCommands = {"kill", "netstat", "ps", "sleep", "uname"};
// Entries have to be lower case, because isSecretTrigger lowers the name before it looks here.
const std::set<std::string_view> kSecretKeywords = {
    "access",     "access_token", "api",         "api_key",       "apikey",     "auth",          "auth-token",
    "auth_token", "authorization", "basic",      "bearer",        "cert",       "certificate",   "client_id",
    "client_secret", "cred",      "credential",  "credentials",   "decryption", "digest",        "e-mail",
    "email",      "encryption",   "identity",    "jwt",           "key",        "login",         "mail",
    "oauth",      "passphrase",   "password",    "passwd",        "private",    "protected",     "pwd",
    "refresh_token", "requirepass", "secret",    "secure",        "session",    "ssh",           "ssl",
    "tls",        "token",        "user",        "username"};
// GitHub OAuth and classic personal access tokens; SonarQube user, global and project analysis tokens.
constexpr std::string_view kTokenPrefixes[] = {"gho_", "ghp_", "squ_", "sqa_", "sqp_"};

// Built on first use and never freed, so it stays valid while other statics are destroyed. The
// entries are views into kKnownExtensions, not copies.
const std::unordered_set<std::string_view>& knownExtensions() {
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string_view>;
    std::string_view text = kKnownExtensions;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      s->insert(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return s;
  }();
  return *set;
}

// Both separators count, so Windows paths work on every platform. A value that ends in a separator
// has an empty last element.
std::string_view lastElement(std::string_view v) {
  size_t at = v.find_last_of("/\\");
  return at == std::string_view::npos ? v : v.substr(at + 1);
}

std::string_view stripQuotes(std::string_view v) { return base::Trim(v, "\"'"); }

// Go's strconv.ParseFloat(v, 64) succeeding: decimal or hexadecimal (with its 'p' exponent),
// infinity and not-a-number words, an optional sign.
bool readsAsFloat(std::string_view v) {
  std::string_view body = v;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return false;
  const std::string lower = base::ToLower(body);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  auto digits = [](std::string_view s, bool hex) {
    return std::all_of(s.begin(), s.end(), [hex](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || (hex && std::isxdigit(static_cast<unsigned char>(c)));
    });
  };
  // Go allows underscores only after a base prefix, between digits.
  std::string s(lower);
  // Hexadecimal needs at least one character after "0x". An underscore is dropped only inside the
  // digits: "0x1_0p4" is read as "0x10p4", while a leading, trailing or doubled one is refused.
  const bool hex = s.size() > 2 && s[0] == '0' && s[1] == 'x';
  if (hex) {
    s.erase(0, 2);
    std::string cleaned;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] != '_') cleaned += s[i];
      else if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return false;
    }
    s = cleaned;
  }
  const char expChar = hex ? 'p' : 'e';
  size_t e = s.find(expChar);
  std::string mant = s.substr(0, e), exp = e == std::string::npos ? "" : s.substr(e + 1);
  // A hexadecimal number without an exponent, such as "0x1f", is no float and will be redacted
  // like any other text.
  if (hex && e == std::string::npos) return false;
  size_t dot = mant.find('.');
  std::string ip = mant.substr(0, dot), fp = dot == std::string::npos ? "" : mant.substr(dot + 1);
  // One side of the point may be empty, so "5." and ".5" pass and "." does not.
  if (ip.empty() && fp.empty()) return false;
  if (!digits(ip, hex) || !digits(fp, hex)) return false;
  if (e != std::string::npos) {
    std::string_view ev = exp;
    if (!ev.empty() && (ev[0] == '+' || ev[0] == '-')) ev.remove_prefix(1);
    if (ev.empty() || !digits(ev, false)) return false;
  }
  // Out of range is an error in Go.
  std::string whole = (hex ? "0x" : "") + s;
  errno = 0;
  double d = std::strtod(whole.c_str(), nullptr);
  // strtod may report ERANGE for a result that is too small as well, so infinity is tested too:
  // "1e400" is refused, "1e-400" still reads as a float.
  return !(errno == ERANGE && std::isinf(d));
}

// A short ending is enough: "v1.2" counts as a file because ".2" passes as an extension.
bool couldBeFileOrPath(std::string_view v) { return base::Contains(v, "/") || !whiteListedExtension(v).empty(); }

// For command arguments, where plain words such as "serve" are worth keeping and stay as they are.
// The order matters: a URL also contains "/", so it has to be recognised before the path test.
// With `first` set the path test is skipped, so a program name like "run.sh" survives.
std::string normalizeArbitraryValue(std::string_view raw, bool first) {
  std::string_view v = stripQuotes(raw);
  if (base::HasPrefix(v, "-")) return std::string(v);
  if (base::Contains(v, "://")) return base::Concat({kConnection, whiteListedExtension(v)});
  if (!first && couldBeFileOrPath(v)) return base::Concat({kPath, whiteListedExtension(v)});
  if (isToken(v)) return std::string(kToken);
  return std::string(v);
}

// Only the last part decides: "db-password" is a secret name, "password-file" is not. One
// separator is tried at a time, which lets "my-api_key" match through "api_key".
bool isSecretKeywordComposition(std::string_view name) {
  for (std::string_view sep : {".", "-", "_"}) {
    auto parts = base::Split(name, sep);
    if (parts.size() >= 2 && kSecretKeywords.count(parts.back())) return true;
  }
  return false;
}

// A bind that does not parse is logged and skipped, so one bad entry does not lose the whole
// report.
std::vector<std::string> extractBindTargets(const std::vector<std::string>& binds) {
  std::vector<std::string> out;
  for (const auto& b : binds) {
    auto m = parseBind(b);
    if (!m.ok()) {
      log().Warn(m.error());
      continue;
    }
    out.push_back(m->targetPath);
  }
  return out;
}

// The host side of a bind is never reported. With "/app" known as a common path,
// "/home/me/src:/app:ro" becomes "/app:ro".
std::vector<std::string> redactBindTargets(const std::vector<std::string>& binds, const PathsAnswer& answer) {
  std::vector<std::string> out;
  for (const auto& b : binds) {
    auto m = parseBind(b);
    if (!m.ok()) {
      log().Warn(m.error());
      continue;
    }
    std::string r = redactPath(m->targetPath, answer);
    if (!m->options.empty()) r += ":" + m->options;
    out.push_back(std::move(r));
  }
  return out;
}

// The mount's source is left out. A read-only volume at "/data" that the answer does not know
// becomes "volume:/<redacted>:ro".
std::vector<std::string> redactMountTargets(const std::vector<backend::analytics::Mount>& mounts,
                                            const PathsAnswer& answer) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.Type + ":" + redactPath(m.Target, answer) + (m.ReadOnly ? ":ro" : ""));
  return out;
}

// Options such as seccomp=<file> name a file of the user's machine.
std::vector<std::string> redactSecurityOpt(const std::vector<std::string>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) {
    size_t eq = o.find('=');
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(o).substr(eq + 1);
    // An option without "=" has an empty value here and is kept whole, as is "label=disable". With
    // a separator in the value, "seccomp=/home/me/p.json" becomes "seccomp=<path>.json".
    if (value.find_first_of("/\\") == std::string_view::npos) {
      out.push_back(o);
    } else {
      out.push_back(base::Concat({std::string_view(o).substr(0, eq + 1), kPath, whiteListedExtension(value)}));
    }
  }
  return out;
}

}  // namespace

// Tries the known list from the leftmost dot of the last path element, so the longest known ending
// wins: "a.tar.gz" gives ".tar.gz". Failing that, an ending of at most two characters after its
// last dot is kept, as ".rc", while an unlisted ".xyz" gives nothing.
std::string whiteListedExtension(std::string_view value) {
  if (value.empty()) return "";
  std::string_view last = lastElement(value);
  const auto& known = knownExtensions();
  for (size_t dot = last.find('.'); dot != std::string_view::npos; dot = last.find('.', dot + 1)) {
    if (known.count(last.substr(dot))) return std::string(last.substr(dot));
  }
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && last.size() - dot < 4) return std::string(last.substr(dot));
  return "";
}

// The tokens looked for have a prefix of 4 characters and 36 more, so any other length is ruled
// out first.
bool isToken(std::string_view v) {
  if (v.size() != 40) return false;
  return std::any_of(std::begin(kTokenPrefixes), std::end(kTokenPrefixes),
                     [&](std::string_view p) { return base::HasPrefix(v, p); });
}

// Dashes in front and letter case are ignored: "--DB_PASSWORD" is looked up as "db_password",
// which is no keyword itself but ends in one.
bool isSecretTrigger(std::string_view name) {
  std::string lower = base::ToLower(name);
  std::string_view rest = lower;
  if (base::HasPrefix(rest, "--")) rest.remove_prefix(2);
  if (base::HasPrefix(rest, "-")) rest.remove_prefix(1);
  return kSecretKeywords.count(rest) || isSecretKeywordComposition(rest);
}

// For values of environment variables, where whatever is not recognised gets masked. Numbers have
// to be tested before paths: "3.14" would otherwise pass as a file with the extension ".14" and
// come out as "<path>.14".
std::string redactArbitraryValue(std::string_view raw) {
  std::string_view v = stripQuotes(raw);
  if (kBooleanWords.count(base::ToLower(v)) || readsAsFloat(v)) return std::string(v);
  if (base::Contains(v, "://")) return base::Concat({kConnection, whiteListedExtension(v)});
  if (couldBeFileOrPath(v)) return base::Concat({kPath, whiteListedExtension(v)});
  return base::Concat({kRedacted, whiteListedExtension(v)});
}

// Names stay, values are reduced: "PORT=8080" is kept and "HOME=/root" becomes "HOME=<path>". An
// empty value loses its "=" too, so "DEBUG=" is reported as "DEBUG".
std::vector<std::string> redactEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) {
      out.push_back(e);
    } else if (eq + 1 == e.size()) {
      out.push_back(e.substr(0, eq));
    } else {
      out.push_back(e.substr(0, eq + 1) + redactArbitraryValue(std::string_view(e).substr(eq + 1)));
    }
  }
  return out;
}

std::vector<std::string> filterCmd(const std::vector<std::string>& cmd, const PathsAnswer& answer) {
  if (cmd.empty()) return {};
  // Looks at the last path element, so "/bin/sleep" is treated like "sleep".
  if (kWholeCommands.count(lastElement(cmd[0]))) return cmd;
  std::vector<std::string> out;
  out.reserve(cmd.size());
  bool nextIsSecret = false;
  for (size_t i = 0; i < cmd.size(); i++) {
    const std::string& arg = cmd[i];
    // Comes before every other test, so whatever follows a secret flag is masked, even if it looks
    // like a path or another flag.
    if (nextIsSecret) {
      out.emplace_back(kSecret);
      nextIsSecret = false;
      continue;
    }
    size_t eq = arg.find('=');
    // An "=" inside a URL's query does not separate a name from a value. Such an argument falls
    // through and becomes a connection as a whole.
    if (eq != std::string::npos && !base::Contains(std::string_view(arg).substr(0, eq), "://")) {
      std::string_view name = std::string_view(arg).substr(0, eq);
      // The flag's name is kept and only the value masked: "--password=x" becomes
      // "--password=<secret>", whereas "--config=/etc/a.conf" becomes "--config=<path>.conf".
      if (isSecretTrigger(name)) {
        out.push_back(base::Concat({name, "=", kSecret}));
      } else {
        out.push_back(base::Concat({name, "=", normalizeArbitraryValue(std::string_view(arg).substr(eq + 1), false)}));
      }
      continue;
    }
    // Arguments that redactFilter sent to the paths check are found here by their exact text and
    // keep their commonly known part.
    if (answer.count(arg)) {
      out.push_back(redactPath(arg, answer));
      continue;
    }
    // Only an argument with a dash makes the next one a secret. A bare word such as "login" may be
    // a subcommand and leaves its successor alone.
    if (base::HasPrefix(arg, "-") && isSecretTrigger(arg)) {
      out.push_back(arg);
      nextIsSecret = true;
      continue;
    }
    out.push_back(normalizeArbitraryValue(arg, i == 0));
  }
  return out;
}

// Keeps the part of the path the answer calls common. If "/app/src/main.py" maps to "/app", the
// result is "/app/<redacted>.py". A path that maps to itself is returned whole, and one without an
// answer keeps only its ending. The slashes are turned first because the answer's keys use forward
// ones.
std::string redactPath(std::string path, const PathsAnswer& answer) {
  if (path.empty()) return path;
  std::replace(path.begin(), path.end(), '\\', '/');
  auto it = answer.find(path);
  const std::string prefix = it == answer.end() ? "" : it->second;
  if (prefix == path) return path;
  std::string_view last = lastElement(path);
  size_t dot = last.rfind('.');
  std::string out = prefix;
  if (!base::HasSuffix(out, "/")) out += "/";
  out += kRedacted;
  if (dot != std::string_view::npos) out += last.substr(dot);
  return out;
}

base::Result<mountTarget> parseBind(std::string_view bind) {
  // A drive letter's colon would be taken for a separator: "C:\src:/app:ro" has four parts as it
  // stands, and three once "C:" is removed.
  if (bind.size() >= 3 && std::isalpha(static_cast<unsigned char>(bind[0])) && bind[1] == ':') bind.remove_prefix(2);
  auto parts = base::Split(bind, ":");
  if (parts.size() != 2 && parts.size() != 3) return base::Error::New("invalid mount");
  return mountTarget{parts[1], parts.size() == 3 ? parts[2] : ""};
}

// If the paths check fails, its error is returned and there is no report, since without an answer
// the paths could not be told apart. Image is copied as given and the labels themselves are not
// filled in here.
base::Result<data::ImageUsage> redactFilter(const base::Context& ctx, const PathsCheck& check,
                                            const backend::analytics::ImageUsage& u) {
  std::vector<std::string> candidates;
  for (const auto& m : u.Mounts) candidates.push_back(m.Target);
  for (auto& t : extractBindTargets(u.Binds)) candidates.push_back(std::move(t));
  // The program itself too: one started from a bind-mounted host folder would name the user's path.
  for (const auto& arg : u.Cmd) {
    if (base::HasPrefix(arg, "/")) candidates.push_back(arg);
  }
  // An unset working directory is not asked about, and redactPath later returns it empty.
  if (!u.WorkingDir.empty()) candidates.push_back(u.WorkingDir);
  auto answer = check(ctx, u.Image, candidates);
  if (!answer.ok()) return answer.error();

  data::ImageUsage r;
  r.Agent = u.Agent;
  r.AttachStdin = u.AttachStdin;
  r.AttachStdout = u.AttachStdout;
  r.AttachStderr = u.AttachStderr;
  r.AutoRemove = u.AutoRemove;
  r.CapAdd = u.CapAdd;
  r.CapDrop = u.CapDrop;
  r.ContainerID = u.ContainerID;
  r.ExposedPorts = u.ExposedPorts;
  r.Image = u.Image;
  r.IpcMode = u.IpcMode;
  r.LabelsTotal = u.LabelsTotal;
  r.OpenStdin = u.OpenStdin;
  r.PidMode = u.PidMode;
  r.PortBindings = u.PortBindings;
  r.Privileged = u.Privileged;
  r.PublishAllPorts = u.PublishAllPorts;
  r.ReadonlyRootfs = u.ReadonlyRootfs;
  r.RestartPolicyName = u.RestartPolicyName;
  r.Runtime = u.Runtime;
  r.SecurityOpt = redactSecurityOpt(u.SecurityOpt);
  r.StdinOnce = u.StdinOnce;
  r.Sysctls = u.Sysctls;
  r.TTY = u.Tty;
  r.UserNsMode = u.UserNsMode;
  r.UtsMode = u.UtsMode;
  r.VolumesTotal = u.VolumesTotal;
  r.Binds = redactBindTargets(u.Binds, *answer);
  r.MountTargets = redactMountTargets(u.Mounts, *answer);
  r.Env = redactEnv(u.Env);
  r.WorkingDir = redactPath(u.WorkingDir, *answer);
  r.Cmd = filterCmd(u.Cmd, *answer);
  return r;
}

// The returned function shares ownership of the client, so the connection object lives as long as
// the check itself, including copies of it.
PathsCheck newPathsCheck(const std::string& serverPath) {
  std::shared_ptr<ipc::Client> client = ipc::NewClient("image-inspector", serverPath, "NorvakImageInspector",
                                                       {ipc::WithPingDisabled()});
  return [client](const base::Context& ctx, const std::string& image,
                  const std::vector<std::string>& paths) -> base::Result<PathsAnswer> {
    std::vector<std::string> slashed = paths;
    // The paths are asked in the form redactPath looks them up in, otherwise a Windows-style path
    // would never find its answer.
    for (auto& p : slashed) std::replace(p.begin(), p.end(), '\\', '/');
    const std::string query = base::EncodeValues({{"image", {image}}, {"paths", {base::Join(slashed, ",")}}});
    PathsAnswer answer;
    if (auto err = client->GETWithContext(ctx, "/most-common-path?" + query, &answer)) {
      log().Errorf("checking paths: %s", err);
      return err;
    }
    return answer;
  };
}

// ---- labels ----

std::string hash(std::string_view text) {
  // Empty stays empty instead of becoming the digest of no bytes, so an unset value remains
  // recognisable and omitempty can drop it. Any other text gives 64 hexadecimal digits.
  if (text.empty()) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Only the part before the first colon is hashed: "db:service_healthy:true" keeps its condition
// and flag behind the hash of "db".
std::string redactDependsOnLabel(std::string_view value) {
  if (value.empty()) return "";
  auto parts = base::Split(value, ":");
  if (parts.size() == 1) return hash(parts[0]);
  std::string out = hash(parts[0]);
  for (size_t i = 1; i < parts.size(); i++) out += ":" + parts[i];
  return out;
}

// Text that does not parse is hashed whole, so nothing of it is passed on unread. An empty list is
// reported as "null". Otherwise the fragments are rewritten in place and marshalled again.
std::string redactDevcontainerMetadata(std::string_view value) {
  std::vector<DevcontainerMetaFragment> fragments;
  if (auto err = base::json::Unmarshal(value, fragments)) {
    log().Warnf("unmarshalling devcontainer metadata: %v", err);
    return hash(value);
  }
  if (fragments.empty()) return "null";
  for (auto& f : fragments) {
    if (!base::HasPrefix(f.ID, kDevcontainerFeaturePrefix)) f.ID = hash(f.ID);
    f.Entrypoint = hash(f.Entrypoint);
    std::map<std::string, base::json::Any> features;
    for (auto& [k, v] : f.Features) {
      // A feature under the known prefix keeps its name and options. Any other has its name hashed
      // and its options replaced by null, since either could tell something about the user.
      if (base::HasPrefix(k, kDevcontainerFeaturePrefix)) features[k] = std::move(v);
      else features[hash(k)] = nullptr;
    }
    f.Features = std::move(features);
  }
  auto out = base::json::Marshal(fragments);
  if (!out.ok()) {
    log().Warnf("marshalling devcontainer metadata: %v", out.error());
    return "";
  }
  return *out;
}

namespace {

using redactor = std::string (*)(std::string_view);
// The label still appears, as its key and "=" with nothing after it, which reports that it was set
// without its value.
std::string blank(std::string_view) { return ""; }
std::string devcontainerSource(std::string_view v) {
  return base::HasPrefix(v, kDevcontainerOrg) ? std::string(v) : hash(v);
}

// Found by the exact key. Several of these keys also begin with one of the digest prefixes, so
// they keep their own treatment only because redactLabels asks this table first.
const std::map<std::string, redactor, std::less<>>& labelRedactors() {
  static const auto* m = new std::map<std::string, redactor, std::less<>>{
      {std::string(kComposeLabelPrefix) + "depends_on", redactDependsOnLabel},
      {"dev.containers.id", blank},
      {"dev.containers.source", devcontainerSource},
      {"devcontainer.metadata", redactDevcontainerMetadata},
      {"devcontainer.config_file", blank},
      {"vsc.devcontainer.volume.folder", blank},
      {"vsc.devcontainer.volume.name", blank},
  };
  return *m;
}

const std::set<std::string, std::less<>>& clearLabels() {
  static const auto* s = [] {
    auto* set = new std::set<std::string, std::less<>>{
        "org.opencontainers.image.ref.name", "org.opencontainers.image.version", "org.opencontainers.image.vendor",
        "org.opencontainers.image.revision", "org.testcontainers", "org.testcontainers.copied_files.hash",
        "org.testcontainers.hash", "org.testcontainers.lang", "org.testcontainers.version",
        "org.testcontainers.sessionId", "dev.containers.release", "dev.containers.variant"};
    // The short names are completed with the compose prefix. Other compose labels fall to the
    // prefix rule and are hashed.
    for (const char* k : {"config-hash", "container-number", "image", "oneoff", "version"}) {
      set->insert(std::string(kComposeLabelPrefix) + k);
    }
    return set;
  }();
  return *s;
}

const std::set<std::string, std::less<>>& digestLabels() {
  static const auto* s = new std::set<std::string, std::less<>>{
      std::string(kComposeLabelPrefix) + "project", std::string(kComposeLabelPrefix) + "service",
      std::string(kExtensionLabelPrefix) + "publisher-url", std::string(kExtensionLabelPrefix) + "categories",
      "cloud.testcontainers.tcc.workflow.key", "cloud.testcontainers.tcc.workflow.url"};
  return *s;
}

// The prefixes spelled out here end in a dot, so "coder." does not catch a key such as
// "coders.name".
constexpr std::string_view kDigestPrefixes[] = {kComposeLabelPrefix,     kExtensionLabelPrefix,
                                                "org.opencontainers.",   "org.testcontainers.",
                                                "cloud.testcontainers.", "dev.containers.",
                                                "vsc.devcontainer.",     "devcontainer.",
                                                "com.intellij.devcontainer.", "coder.",
                                                "daytona.workspace."};

}  // namespace

// The tests run from the most specific to the most general, and the first that fits decides. A key
// that fits none, such as "maintainer", is left out altogether, name included. The map is sorted,
// so the output is ordered by key.
std::vector<std::string> redactLabels(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& [k, v] : labels) {
    if (auto r = labelRedactors().find(k); r != labelRedactors().end()) {
      out.push_back(k + "=" + r->second(v));
    } else if (clearLabels().count(k)) {
      out.push_back(k + "=" + v);
    } else if (digestLabels().count(k) || std::any_of(std::begin(kDigestPrefixes), std::end(kDigestPrefixes),
                                                       [&](std::string_view p) { return base::HasPrefix(k, p); })) {
      out.push_back(k + "=" + hash(v));
    }
  }
  return out;
}

}  // namespace norvak::corehost::analytics::data::redact
