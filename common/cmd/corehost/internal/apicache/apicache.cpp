/*
 * Records an engine's answers to a fixed set of read calls and later serves them without calling
 * the engine. Populate runs fill, which sends the calls in-process through record and uses
 * DecodeList to learn which items to inspect; only a complete snapshot replaces the old one.
 * Lookup turns a request into a route with classify, finds the recording by name, id or id prefix,
 * and writes it with answer, or an error with answerError. When Lookup returns false it has
 * written nothing, so the caller can still pass the request on. One mutex guards the handlers, the
 * snapshot and populated_, and SetNorvak must precede Populate for anything to be recorded.
 */
#include "common/cmd/corehost/internal/apicache/apicache.h"

#include <ctime>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "base/regex.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::apicache {
namespace {

// Built on first use and never destroyed, so code that logs while the process exits still finds
// it.
const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("apicache"));
  return *log;
}

// The engine's own answers in memory: the status starts at 200.
class recorder : public proxy::ResponseWriter {
 public:
  ::norvak::httpclient::Header& header() override { return header_; }
  // Only the first status counts, and a Write before it settles the status at 200, as on a real
  // connection where the status line has already gone out.
  void WriteHeader(int code) override {
    if (!wrote_) status = code;
    wrote_ = true;
  }
  base::Error Write(const char* data, size_t n) override {
    wrote_ = true;
    body.append(data, n);
    return {};
  }
  base::Error Flush() override { return {}; }
  // A recording has no connection to hand over, so a handler that wants to upgrade gets an error.
  base::Result<proxy::Hijacked> Hijack() override { return base::Error::New("recorded answers cannot be hijacked"); }
  // Only marks the recording; record turns the mark into an error so that a truncated body is
  // never cached.
  void Abort() override { aborted = true; }

  int status = 200;
  std::string body;
  bool aborted = false;
  ::norvak::httpclient::Header header_;

 private:
  bool wrote_ = false;
};

// The few fields needed from a list element. The member names equal the JSON keys, capitals
// included: containers carry Names, while volumes, networks and plugins carry Name.
struct namedItem {
  std::string Id;
  std::string Name;
  std::vector<std::string> Names;
};
BOOST_DESCRIBE_STRUCT(namedItem, (), (Id, Name, Names))
struct volumeList {
  std::vector<namedItem> Volumes;
};
BOOST_DESCRIBE_STRUCT(volumeList, (), (Volumes))

constexpr const char* kVersionPrefix = "(/v\\d+\\.\\d+|)";

// Returns the compiled expression for one table entry, with the optional version as group 1, so
// the entry's own groups start at 2. The reference stays usable after the lock is released because
// entries are never erased and std::map does not move its nodes when others are added.
const base::Regexp& pattern(std::string_view rest) {
  // Compiled once per route kind; the set of kinds is fixed.
  static base::NoDestructor<std::map<std::string, base::Regexp, std::less<>>> compiled;
  static std::mutex mu;
  std::lock_guard l(mu);
  auto it = compiled->find(rest);
  if (it == compiled->end()) {
    // The anchors make the whole path match: "/v1.43/info" and "/info" pass, "/v1/info" fails
    // because the version needs a dot and a second number.
    it = compiled->emplace(std::string(rest), base::Regexp::MustCompile("^" + std::string(kVersionPrefix) +
                                                                            std::string(rest) + "$"))
             .first;
  }
  return it->second;
}

enum class Kind {
  kNone,
  kPing,
  kVersion,
  kInfo,
  kVolumeList,
  kVolumeInspect,
  kImageList,
  kImageInspect,
  kNetworkList,
  kNetworkInspect,
  kContainerList,
  kContainerInspect,
  kPluginList,
  kPluginInspect,
};

// A request reduced to what Lookup needs. Kind::kNone means that the call is not one of the cached
// routes.
struct route {
  Kind kind = Kind::kNone;
  std::string id;      // the name or id in the path
  std::string suffix;  // images: "json" or "history"
};

// The first segment of path ("/containers"), after an API version ("/v1.43") where there is one.
std::string_view firstSegment(std::string_view path) {
  // The digit test keeps "/version" and "/volumes" from being taken for a version prefix.
  // "/v1.43/containers/json" is cut at index 6 to "/containers/json" and gives "/containers";
  // "/v1.43" alone has no second slash and gives an empty segment.
  if (path.size() > 2 && path[0] == '/' && path[1] == 'v' && path[2] >= '0' && path[2] <= '9') {
    const size_t end = path.find('/', 1);
    if (end == std::string_view::npos) return {};
    path.remove_prefix(end);
  }
  return path.substr(0, path.find('/', 1));
}

// Maps method and path to a route without looking at the query. The expressions are anchored and
// an id cannot contain a slash, so at most one table entry matches a path and the order of the
// table does not matter.
route classify(std::string_view method, std::string_view path) {
  // The ping is known only as HEAD on the bare path; with GET or with a version in front it is no
  // cached route.
  if (method == "HEAD") return path == "/_ping" ? route{Kind::kPing} : route{};
  if (method != "GET") return {};
  struct entry {
    const char* rest;
    Kind kind;
  };
  static const entry table[] = {
      {"/version", Kind::kVersion},
      {"/info", Kind::kInfo},
      {"/volumes", Kind::kVolumeList},
      {"/volumes/([^/]+)", Kind::kVolumeInspect},
      {"/images/json", Kind::kImageList},
      {"/images/([^/]+)/(json|history)", Kind::kImageInspect},
      {"/networks", Kind::kNetworkList},
      {"/networks/([^/]+)", Kind::kNetworkInspect},
      {"/containers/json", Kind::kContainerList},
      {"/containers/([^/]+)/json", Kind::kContainerInspect},
      {"/plugins", Kind::kPluginList},
      {"/plugins/([^/]+)/json", Kind::kPluginInspect},
  };
  // Every request asks, and most (pings, a container's logs, its start) are no cached route: a
  // route of another first segment is passed over without its regular expression.
  const std::string_view first = firstSegment(path);
  for (const entry& e : table) {
    const std::string_view rest(e.rest);
    // The segment must match whole. For the entry "/volumes/([^/]+)" the segment "/volumes" passes
    // because a slash follows it, while "/vol" is refused because a "u" follows.
    if (first.empty() || !rest.starts_with(first) || (rest.size() > first.size() && rest[first.size()] != '/')) continue;
    auto m = pattern(e.rest).FindStringSubmatch(path);
    if (m.empty()) continue;
    route r{e.kind};
    // m[0] is the whole match and m[1] the version, which is present as a group even when empty.
    // "/v1.43/images/abc/history" gives the id "abc" from m[2] and the suffix "history" from m[3].
    if (m.size() > 2) r.id = m[2];
    if (m.size() > 3) r.suffix = m[3];
    return r;
  }
  return {};
}

// Accepts only these exact spellings and returns false for any other query, such as
// "all=true&size=1", because the recorded list could not honour the additional parameters. On
// false, *all is left as it was.
bool allQuery(std::string_view q, bool* all) {
  if (q.empty() || q == "all=false" || q == "all=0") {
    *all = false;
    return true;
  }
  if (q == "all=true" || q == "all=1") {
    *all = true;
    return true;
  }
  return false;
}

// The HTTP date form in GMT, for example "Thu, 01 Jan 1970 00:00:00 GMT" for the epoch. The day
// and month names are spelled out here because strftime would take them from the process locale.
std::string httpDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string targetOf(const proxy::Request& r) {
  return r.RawQuery.empty() ? r.Path : r.Path + "?" + r.RawQuery;
}

// Writes a recording as a 200, the only status record accepts. It returns true so that Lookup can
// return its result directly.
bool answer(proxy::ResponseWriter& w, const proxy::Request& r, const cachedResponse& c) {
  for (const auto& [name, values] : c.hdrs.entries()) {
    for (const auto& v : values) w.header().Add(name, v);
  }
  // Set comes after the recorded headers were added, so it replaces the recorded Date instead of
  // adding a second one. Headers have to be complete before WriteHeader.
  w.header().Set("Date", httpDate(base::Now()));
  w.WriteHeader(200);
  if (!c.body.empty()) w.Write(c.body.data(), c.body.size()).IgnoreError();
  Log().Infof("cache << %s %s", r.Method, targetOf(r));
  return true;
}

// Writes the error as a JSON object with one "message" field. Marshalling also escapes the text,
// which can contain an id from the path or quotes, as in the plugin message.
bool answerError(proxy::ResponseWriter& w, const proxy::Request& r, int status, const std::string& message) {
  Log().Infof("%d << %s %s", status, r.Method, targetOf(r));
  std::map<std::string, std::string> body{{"message", message}};
  std::string text = base::json::Marshal(body).value_or("{}");
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text.data(), text.size()).IgnoreError();
  return true;
}

// By name first, then by id prefix.
template <typename V>
const V* byNameOrPrefix(const std::map<std::string, V, std::less<>>& names, const prefixTree<V>& ids,
                        const std::string& key, bool* several) {
  *several = false;
  if (auto it = names.find(key); it != names.end()) return &it->second;
  // Two matches are enough to tell a unique prefix from an ambiguous one, so the search stops
  // there. The result points into the snapshot and is valid only while the caller holds the
  // cache's mutex.
  auto found = ids.WithPrefix(key, 2);
  if (found.size() > 1) *several = true;
  return found.size() == 1 ? found[0] : nullptr;
}

}  // namespace

// The volume list is an object with a "Volumes" array, the other kinds are bare arrays, hence the
// two decoding paths. The result keeps the engine's order, and a null volume array gives an empty
// list.
base::Result<std::vector<listedItem>> DecodeList(std::string_view kind, std::string_view body) {
  std::vector<namedItem> items;
  if (kind == "volumes") {
    volumeList v;
    if (auto err = base::json::Unmarshal(body, v)) return err.Wrap("decoding the volume list");
    items = std::move(v.Volumes);
  } else if (auto err = base::json::Unmarshal(body, items)) {
    return err.Wrap(base::Sprintf("decoding the %s list", kind));
  }
  std::vector<listedItem> out;
  for (auto& i : items) {
    listedItem l{std::move(i.Id), std::move(i.Names)};
    // Kinds other than containers get exactly one name, even if it is empty, so names[0] exists
    // for them. A container's names can be empty and must be checked first.
    if (kind != "containers") l.names = {std::move(i.Name)};
    out.push_back(std::move(l));
  }
  return out;
}

// Affects the next Populate only; a snapshot already recorded stays in use. Waits while a Populate
// or Lookup holds the mutex.
void Cache::SetNorvak(proxy::Handler norvak) {
  std::lock_guard l(m_);
  norvak_ = std::move(norvak);
}

void Cache::SetVolumeContents(VolumeContentsFetcher fetcher) {
  std::lock_guard l(m_);
  volumeContentsFetcher_ = std::move(fetcher);
}

// Calls the handler directly with a request built from target and collects the answer in memory.
// An aborted answer or a status other than 200 becomes an error naming the method and URL.
// Populate holds m_ throughout, so the handler must not call back into Populate, Invalidate or
// Lookup of this cache: the mutex is not recursive.
base::Result<cachedResponse> Cache::record(const base::Context& ctx, const std::string& method,
                                           const std::string& target, int* status) {
  const std::string url = "http://localhost" + target;
  proxy::Request req;
  req.Method = method;
  req.RequestURI = target;
  auto q = target.find('?');
  // Without a "?" q is npos and substr yields the whole target. "/v1.43/containers/json?all=true"
  // splits into the path "/v1.43/containers/json" and the query "all=true".
  req.Path = target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = target.substr(q + 1);
  req.Host = "localhost";
  req.Body = ::norvak::httpclient::StringBody("");
  req.Ctx = ctx;
  recorder rec;
  norvak_(rec, req);
  // Stored before the checks below, so a caller can tell a 404 from other failures.
  if (status) *status = rec.status;
  base::Error err;
  if (rec.aborted) {
    err = base::Errorf("reading %s response: %w", url, base::Error::New("answer cut short"));
  } else if (rec.status != 200) {
    err = base::Errorf("calling %s %d", url, rec.status);
  }
  if (err) return base::Errorf("calling %s %s: %w", method, url, err);
  return cachedResponse{std::move(rec.header_), std::move(rec.body)};
}

// Records the lists and, for each listed item, its inspect answer. It stops at the first error,
// leaving s half filled, so s must be a scratch snapshot. The caller holds m_, since record and
// the volume-contents step use the stored handlers.
base::Error Cache::fill(const base::Context& ctx, snapshot& s) {
  // Engine calls other than the ping are recorded under this version. Lookup ignores the version
  // in a request, so "/v1.41/info" and "/info" both get the answer recorded here.
  const std::string v = "/v1.43";
  auto get = [&](const std::string& target) { return record(ctx, "GET", target); };
  auto perItem = [](const std::string& url, base::Error err) { return base::Errorf("calling %s: %w", url, err); };
  auto one = [&](cachedResponse& into, const char* method, const std::string& target) -> base::Error {
    auto r = record(ctx, method, target);
    if (!r.ok()) return r.error();
    into = std::move(*r);
    return {};
  };
  if (auto err = one(s.ping, "HEAD", "/_ping")) return err;
  if (auto err = one(s.version, "GET", v + "/version")) return err;
  if (auto err = one(s.info, "GET", v + "/info")) return err;

  if (auto err = one(s.listVolumes, "GET", v + "/volumes")) return err;
  auto volumes = DecodeList("volumes", s.listVolumes.body);
  if (!volumes.ok()) return volumes.error();
  for (const auto& vol : *volumes) {
    const std::string url = v + "/volumes/" + vol.names[0];
    auto r = get(url);
    if (!r.ok()) return perItem(url, r.error());
    s.inspectVolumeByName.insert_or_assign(vol.names[0], std::move(*r));
  }

  // Stopped containers are included, so each one can be inspected from the cache and the list can
  // serve an "all=true" request.
  if (auto err = one(s.listContainers, "GET", v + "/containers/json?all=true")) return err;
  auto containers = DecodeList("containers", s.listContainers.body);
  if (!containers.ok()) return containers.error();
  for (const auto& c : *containers) {
    const std::string url = v + "/containers/" + c.id + "/json";
    auto r = get(url);
    if (!r.ok()) return perItem(url, r.error());
    // Copies for the name index first and moves into the id tree second; the other order would
    // index an emptied answer. The name keeps the engine's leading slash ("/web"), which Lookup
    // adds to its key. A container without names is found by id only.
    if (!c.names.empty()) s.inspectContainerByName.insert_or_assign(c.names[0], *r);
    s.inspectContainerByID.Insert(c.id, std::move(*r));
  }

  if (auto err = one(s.listImages, "GET", v + "/images/json")) return err;
  auto images = DecodeList("images", s.listImages.body);
  if (!images.ok()) return images.error();
  for (const auto& i : *images) {
    const std::string url = v + "/images/" + i.id;
    imageCachedResponse img;
    auto j = get(url + "/json");
    if (!j.ok()) return perItem(url, j.error());
    auto h = get(url + "/history");
    if (!h.ok()) return perItem(url, h.error());
    img.json = std::move(*j);
    img.history = std::move(*h);
    // Prefix searches run on the id without its algorithm: "sha256:0123456789abcdef" is stored as
    // "0123456789abcdef", so that "0123" finds it. The exact index keeps the full id.
    std::string bare = i.id.starts_with("sha256:") ? i.id.substr(7) : i.id;
    s.inspectImageByIDPrefix.Insert(bare, img);
    s.inspectImageByID.insert_or_assign(i.id, std::move(img));
  }

  if (auto err = one(s.listNetworks, "GET", v + "/networks")) return err;
  auto networks = DecodeList("networks", s.listNetworks.body);
  if (!networks.ok()) return networks.error();
  for (const auto& n : *networks) {
    const std::string url = v + "/networks/" + n.id;
    auto r = get(url);
    if (!r.ok()) return perItem(url, r.error());
    s.inspectNetworkByName.insert_or_assign(n.names[0], *r);
    s.inspectNetworkByIDPrefix.Insert(n.id, std::move(*r));
  }

  // Without the VM's volume-contents service, requests for it are not answered from here.
  if (volumeContentsFetcher_) {
    auto r = volumeContentsFetcher_(ctx, "/volumes");
    if (!r.ok()) return r.error();
    s.getVolumes = std::move(*r);
    s.hasVolumeContents = true;
  }

  // An engine without plugin support (podman's compatible API) answers 404: plugin requests
  // then go on to the engine.
  int pluginStatus = 0;
  auto pluginList = record(ctx, "GET", v + "/plugins", &pluginStatus);
  // Only a 404 for the list itself counts as missing support; hasPlugins stays false and the
  // snapshot is complete without plugins. Another status, or a failing plugin inspect below, fails
  // the whole fill.
  if (!pluginList.ok() && pluginStatus == 404) return {};
  if (!pluginList.ok()) return pluginList.error();
  s.listPlugins = std::move(*pluginList);
  s.hasPlugins = true;
  auto plugins = DecodeList("plugins", s.listPlugins.body);
  if (!plugins.ok()) return plugins.error();
  for (const auto& p : *plugins) {
    const std::string url = v + "/plugins/" + p.id + "/json";
    auto r = get(url);
    if (!r.ok()) return perItem(url, r.error());
    s.inspectPluginByName.insert_or_assign(p.names[0], *r);
    s.inspectPluginByIDPrefix.Insert(p.id, std::move(*r));
  }
  return {};
}

// Records into a local snapshot and installs it only when fill succeeds, so a failure leaves the
// previous state, populated or not, untouched. The lock is held during all engine calls, so Lookup
// waits meanwhile. With no handler set it reports success and records nothing.
base::Error Cache::Populate(const base::Context& ctx) {
  std::lock_guard l(m_);
  if (!norvak_) return {};
  Log().Info("populating the Norvak API cache");
  snapshot s;
  if (auto err = fill(ctx, s)) return err;
  s_ = std::move(s);
  populated_ = true;
  return {};
}

void Cache::Invalidate() {
  {
    std::lock_guard l(m_);
    Log().Info("invalidating the Norvak API cache");
    populated_ = false;
    // Releases the recorded bodies at once instead of keeping them until the next Populate.
    s_ = snapshot{};
  }
  Log().Info("invalidated Norvak API cache");
}

// Takes no lock and does not look at the snapshot, so true is no promise: Lookup still declines
// before Populate, and for plugin calls when the engine had no plugin support. The query decides
// only for the volume, image, network and container lists; its rules here must stay in step with
// those in Lookup.
bool Cache::IsCacheable(std::string_view method, std::string_view path, std::string_view rawQuery) {
  route r = classify(method, path);
  bool all = false;
  switch (r.kind) {
    case Kind::kNone:
      return false;
    case Kind::kVolumeList:
    case Kind::kImageList:
    case Kind::kNetworkList:
      return rawQuery.empty();
    case Kind::kContainerList:
      return allQuery(rawQuery, &all);
    default:
      return true;
  }
}

// Holds the lock while writing, because the answers are referenced inside the snapshot and a
// concurrent Invalidate or Populate would replace them.
bool Cache::Lookup(proxy::ResponseWriter& w, const proxy::Request& r) {
  std::lock_guard l(m_);
  if (!populated_) return false;
  route rt = classify(r.Method, r.Path);
  const bool noQuery = r.RawQuery.empty();
  bool several = false;
  switch (rt.kind) {
    case Kind::kNone:
      return false;
    case Kind::kPing:
      return answer(w, r, s_.ping);
    case Kind::kVersion:
      return answer(w, r, s_.version);
    case Kind::kInfo:
      return answer(w, r, s_.info);
    case Kind::kVolumeList: {
      if (!noQuery) return false;
      // Drops a port: "vm.norvak.internal:80" compares as "vm.norvak.internal". The same path
      // means the engine's volume list on another host and the volume-contents service's answer on
      // this one.
      std::string_view host = std::string_view(r.Host).substr(0, r.Host.find(':'));
      if (host == kVMServicesHost) return s_.hasVolumeContents && answer(w, r, s_.getVolumes);
      return answer(w, r, s_.listVolumes);
    }
    case Kind::kVolumeInspect: {
      auto it = s_.inspectVolumeByName.find(rt.id);
      if (it == s_.inspectVolumeByName.end()) return answerError(w, r, 404, base::Sprintf("get %s: no such volume", rt.id));
      return answer(w, r, it->second);
    }
    case Kind::kContainerList: {
      bool all = false;
      if (!allQuery(r.RawQuery, &all)) return false;
      if (all) return answer(w, r, s_.listContainers);
      // The VM is reduced only while no container runs.
      return answer(w, r, cachedResponse{s_.listContainers.hdrs, "[]"});
    }
    case Kind::kImageList:
      return noQuery && answer(w, r, s_.listImages);
    case Kind::kContainerInspect: {
      // Names win over id prefixes, so a container named "ab" is found even if another's id begins
      // with "ab". The key "web" is looked up as "/web", as the engine lists it.
      if (auto it = s_.inspectContainerByName.find("/" + rt.id); it != s_.inspectContainerByName.end())
        return answer(w, r, it->second);
      // At most two matches are fetched: none gives 404, one is the answer, two give 400. A full
      // id goes the same way, as a prefix of itself.
      auto found = s_.inspectContainerByID.WithPrefix(rt.id, 2);
      if (found.size() > 1)
        return answerError(w, r, 400, base::Sprintf("multiple IDs found with provided prefix: %s", rt.id));
      if (found.empty()) return answerError(w, r, 404, base::Sprintf("No such container: %s", rt.id));
      return answer(w, r, *found[0]);
    }
    case Kind::kImageInspect: {
      const imageCachedResponse* img = nullptr;
      if (auto it = s_.inspectImageByID.find(rt.id); it != s_.inspectImageByID.end()) {
        img = &it->second;
      } else {
        std::string_view bare = rt.id;
        if (bare.starts_with("sha256:")) bare.remove_prefix(7);
        auto found = s_.inspectImageByIDPrefix.WithPrefix(bare, 2);
        // A bare "sha256:" leaves an empty prefix, which would match every image. This test
        // precedes the count so that it gives 404 rather than an ambiguity or the only image.
        if (found.empty() || bare.empty()) return answerError(w, r, 404, base::Sprintf("No such image: %s", rt.id));
        if (found.size() > 1)
          return answerError(w, r, 400, base::Sprintf("multiple IDs found with provided prefix: %s", rt.id));
        img = found[0];
      }
      return answer(w, r, rt.suffix == "history" ? img->history : img->json);
    }
    case Kind::kNetworkList:
      return noQuery && answer(w, r, s_.listNetworks);
    case Kind::kNetworkInspect: {
      const cachedResponse* c = byNameOrPrefix(s_.inspectNetworkByName, s_.inspectNetworkByIDPrefix, rt.id, &several);
      // Must come before the null check: for an ambiguous prefix the pointer is null as well, and
      // the answer would otherwise be 404.
      if (several) return answerError(w, r, 400, base::Sprintf("multiple IDs found with provided prefix: %s", rt.id));
      if (!c) return answerError(w, r, 404, base::Sprintf("network %s not found", rt.id));
      return answer(w, r, *c);
    }
    case Kind::kPluginList:
      return s_.hasPlugins && answer(w, r, s_.listPlugins);
    case Kind::kPluginInspect: {
      // Without recorded plugins a 404 from here would be a guess, so the request is left to the
      // caller.
      if (!s_.hasPlugins) return false;
      const cachedResponse* c = byNameOrPrefix(s_.inspectPluginByName, s_.inspectPluginByIDPrefix, rt.id, &several);
      if (several) return answerError(w, r, 400, base::Sprintf("multiple IDs found with provided prefix: %s", rt.id));
      if (!c) return answerError(w, r, 404, base::Sprintf("plugin \"%s\" not found", rt.id));
      return answer(w, r, *c);
    }
  }
  return false;
}

}  // namespace norvak::corehost::apicache
