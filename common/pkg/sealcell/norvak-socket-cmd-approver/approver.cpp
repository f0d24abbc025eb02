/*
 * Decides whether an engine API request may pass by comparing its method and path with the
 * commands named in an allow or deny list. Init builds the command table from Rows and has to
 * finish before IsAllowed is used. For each request IsAllowed reads the settings again, brings the
 * path into its canonical forms through CanonicalPaths, and walks the list for each form, looking
 * up every name's matcher until one fits. An empty error lets the request go on; a failure to read
 * the settings or to resolve the path refuses it once the mode is on.
 */
#include "common/pkg/sealcell/norvak-socket-cmd-approver/approver.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::sealcell::norvak_socket_cmd_approver {
namespace {

logger::ComponentLogger Log() { return logger::Component("sealcell-norvak-socket-cmd-approver"); }

// Turns a path template into an anchored regular expression with an optional version prefix such
// as /v1.47. Placeholders are replaced and the listed special characters escaped, so the dot of a
// literal path matches just a dot.
std::string Pattern(std::string_view path) {
  std::string p = "^(/v\\d+\\.\\d+|)";
  for (size_t i = 0; i < path.size();) {
    // {id} stays within one path segment, so /containers/{id}/start does not match
    // /containers/a/b/start.
    if (path.substr(i).starts_with("{id}")) {
      p += "[^?#/]+";
      i += 4;
    } else if (path.substr(i).starts_with("{name}")) {
      // {name} may span slashes, because an image name such as library/ubuntu:22.04 holds them.
      p += "[^?#]+";
      i += 6;
    } else if (path.substr(i).starts_with("{rest}")) {
      // {rest} may be empty and need not start at a slash: /containers{rest} matches /containers,
      // /containers/json and /containersfoo.
      p += ".*";
      i += 6;
    } else {
      char c = path[i++];
      if (c == '.' || c == '*' || c == '+' || c == '?' || c == '(' || c == ')' || c == '[' || c == ']' || c == '|')
        p += '\\';
      p += c;
    }
  }
  // After the template the path may end, carry a query, or have one further segment:
  // /containers/create/x still matches /containers/create, but /containers/create/x/y does not.
  return p + "(\\?.+$|/[^/#]+$|$)";
}

// All names of a row are aliases that share one matcher; methods is a list separated by "|".
struct Row {
  std::vector<std::string> names;
  const char* methods;
  std::vector<std::string> paths;
};

const std::vector<std::string> kInspect = {"/containers/{id}/json", "/images/{name}/json", "/volumes/{id}",
                                           "/networks/{id}"};
const std::vector<std::string> kSystemPrune = {"/containers/prune", "/images/prune", "/networks/prune",
                                               "/build/prune"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A request carries no command name, so commands with the same method and path cannot be told
// apart: GET /containers/web/json fits both port and inspect, and denying either refuses it. The
// asterisk in names like container* is part of the key and is not expanded; what such a name
// covers is just the paths in its own row.
std::vector<Row> Rows() {
  const char* all = "GET|POST|PUT|DELETE";
  return {
      {{"create", "container create", "run", "container run"}, "POST", {"/containers/create"}},
      {{"start", "container start"}, "POST", {"/containers/{id}/start"}},
      {{"stop", "container stop"}, "POST", {"/containers/{id}/stop"}},
      {{"exec", "container exec"}, "POST", {"/containers/{id}/exec"}},
      {{"attach", "container attach"}, "POST", {"/containers/{id}/attach"}},
      {{"cp", "container cp"}, "PUT|GET", {"/containers/{id}/archive"}},
      {{"ps", "container ls"}, "GET", {"/containers/json"}},
      {{"diff", "container diff"}, "GET", {"/containers/{id}/changes"}},
      {{"export", "container export"}, "GET", {"/containers/{id}/export"}},
      {{"kill", "container kill"}, "POST", {"/containers/{id}/kill"}},
      {{"logs", "container logs"}, "GET", {"/containers/{id}/logs"}},
      {{"pause", "container pause"}, "POST", {"/containers/{id}/pause"}},
      {{"unpause", "container unpause"}, "POST", {"/containers/{id}/unpause"}},
      {{"port", "container port"}, "GET", {"/containers/{id}/json"}},
      {{"rename", "container rename"}, "POST", {"/containers/{id}/rename"}},
      {{"restart", "container restart"}, "POST", {"/containers/{id}/restart"}},
      {{"rm", "container rm"}, "DELETE", {"/containers/{id}"}},
      {{"stats", "container stats"}, "GET", {"/containers/{id}/stats"}},
      {{"top", "container top"}, "GET", {"/containers/{id}/top"}},
      {{"update", "container update"}, "POST", {"/containers/{id}/update"}},
      {{"wait", "container wait"}, "POST", {"/containers/{id}/wait"}},
      {{"container prune"}, "POST", {"/containers/prune"}},
      {{"pull", "image pull"}, "POST", {"/images/create"}},
      {{"push", "image push"}, "POST", {"/images/{name}/push"}},
      {{"images", "image ls"}, "GET", {"/images/json"}},
      {{"search"}, "GET", {"/images/search"}},
      {{"history", "image history"}, "GET", {"/images/{name}/history"}},
      {{"import", "image import", "load", "image load"}, "POST", {"/images/load"}},
      {{"rmi", "image rm"}, "DELETE", {"/images/{name}"}},
      {{"save", "image save"}, "GET", {"/images/get"}},
      {{"tag", "image tag"}, "POST", {"/images/{name}/tag"}},
      {{"image prune"}, "POST", {"/images/prune"}},
      {{"image inspect"}, "GET", {"/images/{name}/json"}},
      {{"image build"}, "POST", {"/grpc"}},
      {{"build"}, "POST", {"/build", "/grpc"}},
      {{"millctl"}, "POST", {"/containers/millctl_craftmill_{id}/exec"}},
      {{"volume ls"}, "GET", {"/volumes"}},
      {{"volume create"}, "POST", {"/volumes/create"}},
      {{"volume inspect"}, "GET", {"/volumes/{id}"}},
      {{"volume prune"}, "POST", {"/volumes/prune"}},
      {{"volume rm"}, "DELETE", {"/volumes/{id}"}},
      {{"network ls"}, "GET", {"/networks"}},
      {{"network create"}, "POST", {"/networks/create"}},
      {{"network inspect"}, "GET", {"/networks/{id}"}},
      {{"network connect"}, "POST", {"/networks/{id}/connect"}},
      {{"network disconnect"}, "POST", {"/networks/{id}/disconnect"}},
      {{"network prune"}, "POST", {"/networks/prune"}},
      {{"network rm"}, "DELETE", {"/networks/{id}"}},
      {{"system df"}, "GET", {"/system/df"}},
      {{"system events", "events"}, "GET", {"/events"}},
      {{"system info", "info"}, "GET", {"/info"}},
      {{"system prune"}, "POST", kSystemPrune},
      {{"commit"}, "POST", {"/commit"}},
      {{"version"}, "GET", {"/version"}},
      {{"inspect"}, "GET", kInspect},
      {{"container*"}, all, {"/containers{rest}"}},
      {{"image*"}, all, {"/images{rest}", "/commit"}},
      {{"volume*"}, all, {"/volumes{rest}"}},
      {{"network*"}, all, {"/networks{rest}"}},
      {{"build*"}, all, {"/grpc"}},
      {{"system*"}, all, Concat(Concat({"/info", "/events", "/system/df"}, kInspect), kSystemPrune)},
  };
}

bool IsVersionChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The path without its API version prefix, as the routers take it off: "/v", digits and
// dots, then "/".
std::string_view Unversioned(std::string_view path) {
  if (!path.starts_with("/v")) return path;
  size_t i = 2;
  while (i < path.size() && IsVersionChar(path[i])) i++;
  // Without a digit or dot after "/v" the path is an ordinary one, such as /version or /volumes.
  // /v1.47 with nothing behind it is left whole too, since no slash ends the prefix.
  if (i == 2 || i >= path.size() || path[i] != '/') return path;
  return path.substr(i);
}

// Collapses slashes and resolves dot segments; fails on what no engine path holds.
base::Result<std::string> Canonical(std::string_view path) {
  if (!path.starts_with("/")) return base::Error::New("not an absolute path");
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    // A decoded path can hold these characters through escapes such as %01 or %3F. The cast keeps
    // bytes from 0x80 up, as in UTF-8 names, from comparing as negative where char is signed.
    for (char c : seg)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '#' || c == '?')
        return base::Error::New("control or reserved character in path");
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Climbing above the root is an error, not ignored: /images/../info becomes /info, but
      // /../info fails.
      if (out.empty()) return base::Error::New("path climbs above its root");
      out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string c;
  for (auto seg : out) c += "/" + std::string(seg);
  return c.empty() ? std::string("/") : c;
}

// The path part of a request target as sent; the absolute form keeps only its path.
base::Result<std::string> RawPath(std::string_view uri) {
  // The query goes first, so that a "://" inside it is not taken for the scheme of an absolute
  // target.
  if (size_t q = uri.find('?'); q != std::string_view::npos) uri = uri.substr(0, q);
  if (!uri.starts_with("/")) {
    size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) return base::Error::New("unrecognised request target");
    size_t slash = uri.find('/', scheme + 3);
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  return std::string(uri);
}

}  // namespace

cmdMatcher::cmdMatcher(std::string_view methods, const std::vector<std::string>& paths)
    : methods_(base::Split(methods, "|")) {
  for (const auto& p : paths) regex_.push_back(base::Regexp::MustCompile(Pattern(p)));
}

// Methods are compared exactly. No row lists HEAD, so a HEAD request matches no command.
bool cmdMatcher::match(std::string_view method, std::string_view path) const {
  for (const auto& m : methods_) {
    if (m != method) continue;
    for (const auto& re : regex_)
      if (re.MatchString(path)) return true;
  }
  return false;
}

cmdMatcherTable::cmdMatcherTable() {
  for (const auto& row : Rows()) {
    auto m = std::make_shared<const cmdMatcher>(row.methods, row.paths);
    // Names are unique keys: if two rows shared one, the later row would replace the earlier
    // matcher.
    for (const auto& n : row.names) table_[n] = m;
  }
}

// The table owns the matcher, so the pointer is valid as long as the table; null means the name is
// not supported.
const cmdMatcher* cmdMatcherTable::getMatcher(const std::string& name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : it->second.get();
}

std::vector<std::string> cmdMatcherTable::getCmdList() const {
  std::vector<std::string> names;
  for (const auto& [n, _] : table_) names.push_back(n);
  return names;
}

base::Result<std::vector<std::string>> CanonicalPaths(const proxy::Request& r) {
  auto raw = RawPath(r.RequestURI.empty() ? r.Path : r.RequestURI);
  if (!raw.ok()) return raw.error();
  std::vector<std::string> forms;
  // Both forms are needed because they can differ: /containers/%63reate decodes to
  // /containers/create but keeps its escape as sent. Equal forms are kept once, so an ordinary
  // request is matched a single time.
  for (const std::string& p : {r.Path, *raw}) {
    auto c = Canonical(p);
    if (!c.ok()) return c.error();
    // The prefix comes off after the slashes are collapsed, so //v1.47//info also ends up as
    // /info.
    std::string form(Unversioned(*c));
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
  }
  return forms;
}

base::Error NorvakSocketCmdApprover::Init() {
  std::lock_guard<std::mutex> lock(mu_);
  Log().Info("Initializing ...");
  // The table has to exist before validateSettings, which looks the listed names up in it.
  cmt_ = std::make_shared<const cmdMatcherTable>();
  // A bad configuration is logged and not returned; IsAllowed meets it again when a request
  // arrives.
  if (auto err = validateSettings()) Log().Infof("%v", err);
  Log().Info("Initialization done.");
  return {};
}

base::Error NorvakSocketCmdApprover::validateSettings() const {
  auto s = settings_(base::Context::Background());
  if (!s.ok()) return s.error();
  const auto& type = s->SealcellNorvakSocketCmdListType;
  if (type == "allow" || type == "deny") {
    // Stops at the first unknown name, so one error is reported even when several names are wrong.
    for (const auto& name : s->SealcellNorvakSocketCmdList)
      if (!cmt_->getMatcher(name)) return unsupportedCmdErr(type, name);
    Log().Infof("settings: sealcellNorvakSocketCmdListType = %s, sealcellNorvakSocketCmdList = %v", type,
                s->SealcellNorvakSocketCmdList);
    return {};
  }
  auto err = base::Errorf(
      "invalid config for SEALCELL norvak socket command list type: must be \"allow\" or \"deny\", got \"%s\"", type);
  Log().Errorf("%v", err);
  return err;
}

base::Error NorvakSocketCmdApprover::unsupportedCmdErr(std::string_view listType, std::string_view name) const {
  std::string json = "[";
  // A list longer than its opening bracket already has an entry and needs a comma. Names come from
  // a sorted map, so the text is the same each time.
  for (const auto& n : cmt_->getCmdList()) json += (json.size() > 1 ? "," : "") + std::string("\"") + n + "\"";
  json += "]";
  auto err = base::Errorf(
      "invalid config for SEALCELL norvak socket command %s list: command \"%s\" is not supported; supported "
      "commands are: %v",
      listType, name, json);
  Log().Warnf("%v", err);
  return err;
}

// The text returned quotes the target as it was sent, query included; the configured list goes to
// the log alone.
base::Error NorvakSocketCmdApprover::allowedCmdErr(std::string_view url, std::string_view listType,
                                                   const std::vector<std::string>& list) const {
  auto err = base::Errorf(
      "sealcell: norvak command \"%s\" is blocked; if you wish to allow it, configure the norvak socket command "
      "list in the Norvak Desktop settings or admin-settings.",
      url);
  Log().Warnf("%v", err);
  if (list.empty())
    Log().Infof("command list (type = %s) is empty.", listType);
  else
    Log().Infof("command list (type = %s): %v", listType, list);
  return err;
}

base::Error NorvakSocketCmdApprover::IsAllowed(const proxy::Request& r) const {
  auto s = settings_(r.Ctx);
  if (!s.ok()) return base::Errorf("sealcell: failed to get settings: %w", s.error());
  // With the mode off the request passes before the list type is looked at, so an invalid type has
  // no effect then.
  if (!s->Sealcell) return {};
  const auto& type = s->SealcellNorvakSocketCmdListType;
  if (type != "allow" && type != "deny") {
    auto err = base::Errorf(
        "sealcell: invalid config for norvak socket command list type: must be \"allow\" or \"deny\", got %s", type);
    Log().Errorf("%v", err);
    return err;
  }
  // Just the unversioned path is exempt: /v1.47/_ping goes through the list like other requests.
  // The exemption comes after the type check, so an invalid type refuses a ping as well.
  if (r.Path == "/_ping") return {};
  if (!cmt_) return base::Error::New("sealcell: norvak socket command approver used before Init");
  const auto& list = s->SealcellNorvakSocketCmdList;
  std::string url = r.RequestURI.empty() ? r.Path : r.RequestURI;
  // A path that cannot be put in the form the routers and the engine act on is refused
  // whatever the list says: it cannot be told which command it is.
  auto forms = CanonicalPaths(r);
  if (!forms.ok()) return allowedCmdErr(url, type, list);
  // The decision covers every form of the path: in an allow list each form must be allowed,
  // in a deny list any denied form refuses the request.
  for (const auto& path : *forms) {
    bool matched = false;
    for (const auto& name : list) {
      const cmdMatcher* m = cmt_->getMatcher(name);
      // An unknown name refuses the request when the walk reaches it. A match earlier in the list
      // ends the walk first, so for GET /containers/json the list "ps", " ps" never gets to its
      // second name.
      if (!m) return unsupportedCmdErr(type, name);
      if (m->match(r.Method, path)) {
        matched = true;
        break;
      }
    }
    // An empty list leaves matched false, so it refuses each form in allow mode and lets it
    // through in deny mode.
    if (type == "allow" && !matched) return allowedCmdErr(url, type, list);
    if (type == "deny" && matched) return allowedCmdErr(url, type, list);
  }
  return {};
}

}  // namespace norvak::sealcell::norvak_socket_cmd_approver
