/*
 * Asks the desktop backend and the extension manager over their named pipes, and turns the JSON
 * answers into paths, login details and yes or no decisions. Every question goes through one query
 * helper, which opens a fresh connection for each request, and the pipe names come from paths
 * worked out once per process. The version and the login details are also kept after the first
 * call, while the proxy, the feature checks and the extension list are asked anew each time.
 * Settings are tested with one small path lookup that accepts nothing but a JSON true.
 */
#include "askmate/desktop/desktop.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "askmate/paths/paths.h"
#include "base/json.h"
#include "base/json_any.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/env.h"
#include "platform/filepath.h"
#include "platform/pipe.h"

namespace norvak::askmate::desktop {

namespace {

using Any = base::json::Any;

// The catalog extension as its marketplace entry names it.
constexpr std::string_view kCatalogExtensionName = "Norvak MCP Catalog";
// The closing colon ends the repository name, so any tag matches, as in "norvak/mcp-catalog:1.0",
// but a longer name such as "norvak/mcp-catalog-other:1.0" does not.
constexpr std::string_view kCatalogImagePrefixes[] = {"norvak/mcp-catalog:", "norvak/mcp-catalog-extension:"};

// An answer of the backend is a small JSON document; a peer that sends more is not the backend.
constexpr size_t kMaxAnswer = 4 << 20;

std::string pipePrefix() {
  std::string devhome = platform::Getenv("DEVHOME");
  if (devhome.empty()) return "";
  while (devhome.size() > 1 && (devhome.back() == '/' || devhome.back() == '\\')) devhome.pop_back();
  auto slash = devhome.find_last_of("/\\");
  return slash == std::string::npos ? devhome : devhome.substr(slash + 1);
}

// An HTTP client whose every request goes to one pipe, whatever its URL says.
httpclient::Client socketClient(const std::string& pipe) {
  auto transport = std::make_shared<httpclient::Transport>();
  // Each query builds its own client, so a connection kept open would not be used again.
  transport->DisableKeepAlives = true;
  transport->DisableCompression = true;
  // The pipe name is captured by value because the transport keeps this function after
  // socketClient has returned. The network and address arguments are ignored.
  transport->DialContext = [pipe](const base::Context& ctx, const std::string&,
                                  const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto conn = platform::DialPipe(ctx, pipe);
    if (!conn.ok()) return conn.error();
    return std::unique_ptr<netconn::Conn>(std::move(*conn));
  };
  httpclient::Client c;
  c.Transport = transport;
  return c;
}

// The answer's body decoded as JSON; the status is not looked at: every route this asks answers
// JSON, errors included, and a body that is no JSON fails the decoding.
base::Result<Any> query(const base::Context& ctx, const std::string& pipe, const std::string& method,
                        const std::string& route) {
  // The host only makes the URL complete; the dialer decides where the request goes.
  auto req = httpclient::NewRequestWithContext(ctx, method, "http://localhost" + route);
  if (!req.ok()) return req.error();
  auto resp = socketClient(pipe).Do(*req);
  if (!resp.ok()) return resp.error();
  // Reading one byte past the limit tells an answer of exactly 4194304 bytes, which is accepted,
  // from a longer one, which is refused below.
  auto body = httpclient::ReadAtMost(*(*resp)->Body, kMaxAnswer + 1);
  (*resp)->Body->Close().IgnoreError();  // read whole or failed; nothing more comes
  if (!body.ok()) return body.error();
  if (body->size() > kMaxAnswer) return base::Error::New("the backend's answer is too long");
  // With exceptions switched off, bad JSON comes back as a discarded value, which has to be
  // checked before use.
  Any v = Any::parse(*body, nullptr, false);
  if (v.is_discarded()) return base::Error::New("invalid character in the backend's answer");
  return v;
}

// Walks a path of object members from the root. "$.desktop.enableNorvakAI.value" steps through
// desktop, then enableNorvakAI, then value; "$" alone tests the root itself. A missing member, a
// step into something that is not an object, or any syntax other than dots gives false.
bool lookupTrue(const Any& root, const std::string& path) {
  if (!path.starts_with("$")) return false;
  const Any* cur = &root;
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    if (rest[0] != '.') return false;
    rest.remove_prefix(1);
    auto dot = rest.find('.');
    std::string name(rest.substr(0, dot));
    // Keeps the leading dot for the next round, which expects one; after the last name nothing is
    // left and the loop ends.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
    if (!cur->is_object()) return false;
    auto it = cur->find(name);
    if (it == cur->end()) return false;
    cur = &*it;
  }
  // The string "true" and the number 1 do not count.
  return cur->is_boolean() && cur->get<bool>();
}

}  // namespace

const Paths& NorvakDesktopPaths() {
  // A function's static is initialized once even when several threads arrive together, so Init
  // runs a single time from here.
  static const Paths paths = [] {
    // The first query of the backend settles where askmate runs, as its own start-up does not.
    askmate::paths::Init(askmate::paths::Location::kHost);
    Paths p;
    const std::string prefix = pipePrefix();
    p.BackendSocket = "\\\\.\\pipe\\" + prefix + "norvakBackendApiServer";
    p.ExtensionsSocket = "\\\\.\\pipe\\" + prefix + "norvakExtensionManagerAPI";
    // The machine-wide data folder needs no start-up choice of paths: only its variables count.
    const std::string devhome = platform::Getenv("DEVHOME");
    // DEVHOME, when set, takes the place of the machine's own ProgramData. With neither set the
    // path stays empty, and CheckFeatureIsEnabled then skips the administrator's file.
    const std::string programData = devhome.empty() ? platform::Getenv("ProgramData") : platform::Join(devhome, "ProgramData");
    if (!programData.empty()) p.AdminSettingPath = platform::Join(programData, "NorvakDesktop", "admin-settings.json");
    return p;
  }();
  return paths;
}

std::string GetDesktopVersion() {
  // The first outcome is kept for the life of the process, "<unknown>" included. The query has no
  // deadline of its own, since it runs on the background context.
  static const std::string version = [] {
    auto v = query(base::Context::Background(), NorvakDesktopPaths().BackendSocket, "GET", "/versions");
    if (!v.ok() || !v->is_object()) return std::string("<unknown>");
    auto it = v->find("appVersion");
    if (it == v->end() || !it->is_string()) return std::string("<unknown>");
    return it->get<std::string>();
  }();
  return version;
}

LoginInfo GetLoginInfo(const base::Context& ctx) {
  static std::once_flag once;
  static LoginInfo info;
  // The first caller's context governs both queries, and callers arriving meanwhile wait for it.
  // If the second query fails the fields stay empty, and later calls return the same empty
  // details.
  std::call_once(once, [&] {
    const std::string& pipe = NorvakDesktopPaths().BackendSocket;
    query(ctx, pipe, "GET", "/registry/token").IgnoreError();  // asked first so the backend refreshes it
    auto v = query(ctx, pipe, "GET", "/registry/info");
    if (!v.ok() || !v->is_object()) return;
    // Each field is taken on its own, so one that is missing or of the wrong type does not cost
    // the others.
    if (auto it = v->find("organizations"); it != v->end() && it->is_array()) {
      for (const auto& o : *it) {
        if (o.is_string()) info.Organizations.push_back(o.get<std::string>());
      }
    }
    if (auto it = v->find("planName"); it != v->end() && it->is_string()) info.PlanName = it->get<std::string>();
    if (auto it = v->find("token"); it != v->end() && it->is_string()) info.Token = it->get<std::string>();
  });
  return info;
}

base::Result<std::string> GetHTTPProxy(const base::Context& ctx) {
  auto v = query(ctx, NorvakDesktopPaths().BackendSocket, "POST", "/http-proxy/localhost");
  if (!v.ok()) return v.error();
  // The whole answer must be a bare JSON string; an object, such as an error report, ends here.
  if (!v->is_string()) return base::Error::New("json: cannot unmarshal the proxy address into a string");
  return v->get<std::string>();
}

// Text that does not decode counts as not enabled.
bool isEnabledInSettings(const std::string& path, const std::string& json) {
  Any v = Any::parse(json, nullptr, false);
  return !v.is_discarded() && lookupTrue(v, path);
}

// Goes from the outside in: is the backend there, is the feature offered, did the user switch it
// on, does the administrator allow it. The first check that fails supplies the message, and an
// empty error means the feature may be used.
base::Error CheckFeatureIsEnabled(const base::Context& ctx) {
  const std::string& pipe = NorvakDesktopPaths().BackendSocket;
  auto features = query(ctx, pipe, "GET", "/features");
  if (!features.ok() || !features->is_object()) return base::Error::New("Norvak Desktop is not running");
  auto f = features->find("AskQuillonDesktop");
  // The lookup starts at the feature's own object, so "$" stands for that entry and not for the
  // whole answer.
  if (f == features->end() || !f->is_object() || !lookupTrue(*f, "$.enabled")) {
    return base::Error::New("Sorry, this feature is not available yet");
  }
  auto settings = query(ctx, pipe, "GET", "/app/settings");
  if (!settings.ok()) return base::Error::New("Norvak Desktop is not running: " + settings.error().Message());
  // The setting may sit at either of two places, flat or nested under desktop, and a true at one
  // of them is enough.
  if (!lookupTrue(*settings, "$.enableNorvakAI") && !lookupTrue(*settings, "$.desktop.enableNorvakAI.value")) {
    return base::Error::New("The \"Norvak AI\" feature needs to be enabled in Norvak Desktop settings");
  }
  const std::string& adminPath = NorvakDesktopPaths().AdminSettingPath;
  if (adminPath.empty()) return {};
  std::ifstream in(adminPath);
  // Without a file there is no administrator's rule, and the user's own setting stands.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  Any admin = Any::parse(ss.str(), nullptr, false);
  if (admin.is_discarded()) return {};
  // A file that decodes has to say true itself: "{}" is refused just as an explicit false is.
  if (lookupTrue(admin, "$.enableNorvakAI.value")) return {};
  return base::Error::New("The \"Norvak AI\" feature needs to be enabled by your Administrator");
}

bool HasCatalogExtension(const base::Context& ctx) {
  auto list = query(ctx, NorvakDesktopPaths().ExtensionsSocket, "GET", "/extensions?ignoreStatus=true");
  // A failed query is not reported; the caller sees the same false as for an extension that is not
  // installed.
  if (!list.ok() || !list->is_array()) return false;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    // Either sign is enough: the exact name, or failing that an image from one of the known
    // repositories.
    if (auto n = e.find("name"); n != e.end() && n->is_string() && n->get<std::string>() == kCatalogExtensionName) {
      return true;
    }
    if (auto i = e.find("image"); i != e.end() && i->is_string()) {
      const std::string image = i->get<std::string>();
      for (auto prefix : kCatalogImagePrefixes) {
        if (image.starts_with(prefix)) return true;
      }
    }
  }
  return false;
}

}  // namespace norvak::askmate::desktop
