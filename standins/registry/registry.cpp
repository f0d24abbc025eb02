/*
 * An in-memory container registry over HTTP, which real clients push to and pull from and which
 * tests can fill, inspect and make fail. Serve handles each request in a fixed order: read and
 * record it, apply a planned fault, work out the route, check access, then act on the stored maps.
 * Tokens come from ServeToken and are checked by Authorized. With redirected blobs a second
 * listener hands out the bytes. Server's public methods work on the same maps under the same
 * mutex, so what they store is visible to clients at once.
 */
#include "standins/registry/registry.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/socket/socket.h"

namespace norvak::standins::registry {
namespace {

constexpr std::string_view kDigestHeader = "Norvak-Content-Digest";
constexpr std::string_view kUploadHeader = "Norvak-Upload-UUID";
// Used both for the expiry kept with a token and for the "expires_in" told to the client, so the
// two agree.
constexpr int64_t kTokenLifetimeSeconds = 300;


// Gives two characters per byte: 16 bytes make the 32-character tokens and upload ids used below.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The whole text must be a decimal number: empty text, "5x" and values too large for 64 bits are
// refused, while a minus sign is accepted. For "5x" `out` has already become 5, so callers must
// not use it after a false result.
bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The JSON string literal of a text (the stand-in's own writer: only what its bodies hold).
std::string quoteJSON(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += base::Sprintf("\\u%04x", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string errorBody(std::string_view code, std::string_view message) {
  return "{\"errors\":[{\"code\":" + quoteJSON(code) + ",\"message\":" + quoteJSON(message) + "}]}";
}

// One request as the stand-in reads it: the repository, what it addresses and the rest.
struct Route {
  enum Kind { kPing, kTags, kManifest, kBlob, kUploadStart, kUpload, kToken, kNone } kind = kNone;
  std::string repo;
  std::string ref;  // tag or digest, blob digest, upload id
};

// Cuts a path into repository and reference by searching for fixed markers, since a repository
// name may itself contain slashes. "/v2/team/app/manifests/v1" gives "team/app" and "v1". A path
// that fits nothing keeps kNone.
Route route(const std::string& path) {
  Route r;
  if (path == "/v2/" || path == "/v2") {
    r.kind = Route::kPing;
    return r;
  }
  if (path == "/token") {
    r.kind = Route::kToken;
    return r;
  }
  if (!base::HasPrefix(path, "/v2/")) return r;
  std::string rest = path.substr(4);
  auto split = [&](std::string_view marker, Route::Kind kind) {
    // The last occurrence counts, so a repository whose own name contains the marker is still cut
    // in the right place. A marker at position 0 would mean an empty repository name and is
    // refused.
    auto at = rest.rfind(marker);
    if (at == std::string::npos || at == 0) return false;
    r.repo = rest.substr(0, at);
    r.ref = rest.substr(at + marker.size());
    r.kind = kind;
    return true;
  };
  // The order matters: "/blobs/uploads/" must be tried before "/blobs/", which would also match
  // and take "uploads/<id>" for a digest. The 10 below is the length of "/tags/list".
  if (base::HasSuffix(rest, "/tags/list")) {
    r.repo = rest.substr(0, rest.size() - 10);
    r.kind = Route::kTags;
  } else if (split("/blobs/uploads/", Route::kUpload)) {
    // A path ending in "/blobs/uploads/" names no session yet, so it asks for a new one.
    if (r.ref.empty()) r.kind = Route::kUploadStart;
  } else if (!split("/manifests/", Route::kManifest)) {
    split("/blobs/", Route::kBlob);
  }
  return r;
}

// A missing key and an empty value both give "", so callers cannot tell them apart; of repeated
// values the first counts.
std::string queryValue(const base::Values& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

// Holds the stored content, the access state and the two HTTP servers. The servers' handlers keep
// a raw pointer to this object, so it must stay in place until Server::Close has joined both
// tasks.
class Server::Impl {
 public:
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  std::string host;
  std::string blob_host;

  // Guards the maps and lists from `requests` to `faults`. The options and host names are set
  // before the tasks start and are read without it. It is not recursive: Record, Admits,
  // Authorized, Issue and ServeToken lock it themselves and must be called without it.
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  // digest -> bytes, shared with the answers that serve them
  std::map<std::string, std::shared_ptr<const std::string>> blobs;
  // Bytes are stored once per digest, and this map decides which repositories may show them. A
  // digest listed here must have its bytes in `blobs`; the readers look them up without a further
  // check.
  std::map<std::string, std::set<std::string>> repo_blobs;   // repo -> digests
  struct Manifest {
    std::string media_type, body, digest;
  };
  // Each manifest is entered under its digest as well as its tag. Moving a tag to a new manifest
  // therefore leaves the old one reachable by digest.
  std::map<std::string, std::map<std::string, Manifest>> manifests;  // repo -> reference -> manifest
  // An unfinished upload: the bytes received so far and the one repository that may continue it.
  struct Upload {
    std::string repo, data;
  };
  std::map<std::string, Upload> uploads;
  // What a token allows, one entry per action, so that a check is a plain lookup of the full text.
  struct Grant {
    std::set<std::string> scopes;  // "repository:name:action"
    base::Time expires;
  };
  std::map<std::string, Grant> tokens;
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> user
  // A planned answer for the next `count` requests whose path ends in the suffix.
  struct Fault {
    std::string suffix;
    int status;
    std::string content_type, body;
    int count;
  };
  std::vector<Fault> faults;

  std::unique_ptr<proxy::Server> main_server;
  std::unique_ptr<proxy::Server> blob_server;
  std::unique_ptr<netconn::Listener> main_listener;
  std::unique_ptr<netconn::Listener> blob_listener;
  base::Task main_task;
  base::Task blob_task;

  void Record(const char* which, proxy::Request& r, size_t body) {
    std::lock_guard lock(mu);
    requests.push_back({which, r.Method, r.RequestURI, r.Header, static_cast<int64_t>(body)});
  }

  // Sends a complete answer. The length is set before the status, since headers cannot change once
  // that is written.
  static void Answer(proxy::ResponseWriter& w, int status, std::string_view body = "",
                     std::string_view content_type = "") {
    if (!content_type.empty()) w.header().Set("Content-Type", std::string(content_type));
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    for (size_t off = 0; off < body.size();) {
      // Writes at most 1 MiB at a time and gives up at the first failed write: a body of 2.5 MiB
      // takes three writes.
      size_t n = std::min<size_t>(body.size() - off, 1 << 20);
      if (w.Write(body.data() + off, n)) return;
      off += n;
    }
  }
  static void Error(proxy::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
    Answer(w, status, errorBody(code, message), "application/json; charset=utf-8");
  }

  // The user a basic Authorization header names, when its password is right.
  std::optional<std::string> BasicUser(const httpclient::Header& h) const {
    std::string auth = h.Get("Authorization");
    if (!base::HasPrefix(auth, "Basic ")) return std::nullopt;
    auto decoded = base::Base64Decode(auth.substr(6));
    if (!decoded.ok()) return std::nullopt;
    // The first colon separates the two, so a password may contain colons: "ann:a:b" is user "ann"
    // with password "a:b".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string user = decoded->substr(0, colon);
    auto it = options.users.find(user);
    if (it == options.users.end() || it->second != decoded->substr(colon + 1)) return std::nullopt;
    return user;
  }

  bool Admits(const std::string& token, const std::string& scope) {
    std::lock_guard lock(mu);
    auto it = tokens.find(token);
    return it != tokens.end() && base::Now() < it->second.expires && it->second.scopes.count(scope);
  }

  // Whether the request may do `actions` ("repository:name:pull"...); answers 401 when not.
  bool Authorized(proxy::ResponseWriter& w, proxy::Request& r, const std::vector<std::string>& scopes) {
    // In token mode a bearer token is the one thing accepted here; a name and password are taken
    // at /token instead.
    if (options.token_auth) {
      std::string auth = r.Header.Get("Authorization");
      bool ok = false;
      if (base::HasPrefix(auth, "Bearer ")) {
        std::lock_guard lock(mu);
        auto it = tokens.find(auth.substr(7));
        if (it != tokens.end() && base::Now() < it->second.expires) {
          // Every scope must be in the token. The ping asks with an empty list, so any unexpired
          // token passes it.
          ok = std::all_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return it->second.scopes.count(s); });
        }
      }
      if (ok) return true;
      std::string challenge = "Bearer realm=\"http://" + host + "/token\",service=\"norvak-registry\"";
      if (!scopes.empty()) {
        // "repository:a:pull" and "repository:a:push" ask together as "repository:a:pull,push".
        std::map<std::string, std::vector<std::string>> by_repo;
        // Scopes are grouped by everything before the last colon. A push to "a" that mounts from
        // "b" asks for "repository:a:pull,push repository:b:pull", so the client can fetch one
        // token for the whole request.
        for (const auto& s : scopes) {
          auto last = s.rfind(':');
          by_repo[s.substr(0, last)].push_back(s.substr(last + 1));
        }
        std::vector<std::string> parts;
        for (const auto& [repo, actions] : by_repo) parts.push_back(repo + ":" + base::Join(actions, ","));
        challenge += ",scope=\"" + base::Join(parts, " ") + "\"";
      }
      // Added when the client did send a bearer token, which tells it that this token is not
      // enough, as opposed to none being sent.
      if (base::HasPrefix(auth, "Bearer ")) challenge += ",error=\"insufficient_scope\"";
      w.header().Add("WWW-Authenticate", challenge);
      Error(w, 401, "UNAUTHORIZED", "authentication required");
      return false;
    }
    // With no users configured and token mode off, every request is admitted.
    if (options.users.empty() || BasicUser(r.Header)) return true;
    w.header().Add("WWW-Authenticate", "Basic realm=\"norvak-registry\"");
    Error(w, 401, "UNAUTHORIZED", "authentication required");
    return false;
  }

  // Makes a token for all the scopes asked for. One text may hold several scopes separated by
  // spaces, each with several actions: "repository:a:pull,push" is stored as "repository:a:pull"
  // and "repository:a:push", the form Authorized looks up. A text without a colon is skipped.
  std::string Issue(const std::vector<std::string>& requested) {
    std::set<std::string> scopes;
    for (const auto& item : requested) {
      for (const auto& scope : base::Fields(item)) {
        auto last = scope.rfind(':');
        if (last == std::string::npos) continue;
        for (const auto& action : base::Split(scope.substr(last + 1), ",")) {
          scopes.insert(scope.substr(0, last + 1) + action);
          // A remote builder's token also pulls what the builder made.
          if (scope.starts_with("builder:") && action == "build") {
            // Cuts the name out between "builder:" (8 characters) and the last colon: for
            // "builder:team/app:build" that colon is at 16, so 8 characters from position 8 give
            // "team/app" and the added scope is "repository:team/app:pull".
            scopes.insert("repository:" + scope.substr(8, last - 8) + ":pull");
          }
        }
      }
    }
    std::string token = randomHex(16);
    std::lock_guard lock(mu);
    tokens[token] = {std::move(scopes), base::Now() + std::chrono::seconds(kTokenLifetimeSeconds)};
    return token;
  }

  // Answers two forms of token request: a POST with a form that carries a password or a refresh
  // token, and any other method with a Basic header and the scopes in the query. Both end in
  // Issue, which locks the mutex itself, so each lock taken here sits in a block that closes
  // before that call.
  void ServeToken(proxy::ResponseWriter& w, proxy::Request& r, const std::string& body) {
    std::optional<std::string> user;
    std::vector<std::string> scopes;
    std::string refresh;
    if (r.Method == "POST") {
      auto form = base::ParseQuery(body);
      if (!form.ok()) return Error(w, 400, "UNSUPPORTED", "bad form");
      std::string grant = queryValue(*form, "grant_type");
      if (grant == "password") {
        std::string u = queryValue(*form, "username");
        auto it = options.users.find(u);
        if (it == options.users.end() || it->second != queryValue(*form, "password")) {
          return Error(w, 401, "UNAUTHORIZED", "bad credentials");
        }
        user = u;
      } else if (grant == "refresh_token") {
        std::lock_guard lock(mu);
        auto it = refresh_tokens.find(queryValue(*form, "refresh_token"));
        if (it == refresh_tokens.end()) return Error(w, 401, "UNAUTHORIZED", "bad refresh token");
        user = it->second;
      } else {
        return Error(w, 400, "UNSUPPORTED", "unknown grant type");
      }
      if (auto it = form->find("scope"); it != form->end()) scopes = it->second;
      // A POST gets a fresh refresh token each time, whichever grant it used; the other form gets
      // one when it asks with offline_token=true.
      refresh = randomHex(16);
      std::lock_guard lock(mu);
      refresh_tokens[refresh] = *user;
    } else {
      // Without configured users the token is anonymous: `user` stays empty, and so no refresh
      // token is made even when one is asked for.
      if (!options.users.empty()) {
        user = BasicUser(r.Header);
        if (!user) {
          w.header().Add("WWW-Authenticate", "Basic realm=\"norvak-registry-token\"");
          return Error(w, 401, "UNAUTHORIZED", "authentication required");
        }
      }
      auto q = base::ParseQuery(r.RawQuery);
      if (q.ok()) {
        if (auto it = q->find("scope"); it != q->end()) scopes = it->second;
        if (queryValue(*q, "offline_token") == "true" && user) {
          refresh = randomHex(16);
          std::lock_guard lock(mu);
          refresh_tokens[refresh] = *user;
        }
      }
    }
    std::string token = Issue(scopes);
    // The same token is sent under both names, since clients differ in which of the two they read.
    std::string answer = "{\"token\":" + quoteJSON(token) + ",\"access_token\":" + quoteJSON(token) +
                         ",\"expires_in\":" + std::to_string(kTokenLifetimeSeconds) + ",\"issued_at\":" +
                         quoteJSON(base::FormatRFC3339(base::Now())) +
                         (refresh.empty() ? "" : ",\"refresh_token\":" + quoteJSON(refresh)) + "}";
    Answer(w, 200, answer, "application/json");
  }

  // Serves a stored blob, whole or from the start of a "bytes=N-[M]" range.
  static void ServeBytes(proxy::ResponseWriter& w, proxy::Request& r, const std::string& digest,
                         const std::string& data) {
    w.header().Set(std::string(kDigestHeader), digest);
    w.header().Set("Accept-Ranges", "bytes");
    std::string range = r.Header.Get("Range");
    // HEAD reports the full size with 200 and ignores any Range. It writes its own headers because
    // Answer would send the body too.
    if (r.Method == "HEAD") {
      w.header().Set("Content-Type", "application/octet-stream");
      w.header().Set("Content-Length", std::to_string(data.size()));
      w.WriteHeader(200);
      return;
    }
    if (base::HasPrefix(range, "bytes=")) {
      auto spec = range.substr(6);
      auto dash = spec.find('-');
      int64_t start = 0;
      // Both ends count from 0 and are inclusive, so an open range runs to size - 1.
      int64_t end = static_cast<int64_t>(data.size()) - 1;
      // For 100 bytes, "bytes=90-" gives 90 to 99, and "bytes=90-500" is clipped to the same ten
      // bytes. "bytes=100-", "bytes=5-3", a range without a start such as "bytes=-5", and a list
      // of ranges get 416. An empty blob has no valid range at all.
      if (dash == std::string::npos || !parseInt(spec.substr(0, dash), start) ||
          (dash + 1 < spec.size() && !parseInt(spec.substr(dash + 1), end)) || start >= static_cast<int64_t>(data.size()) ||
          end < start) {
        w.header().Set("Content-Range", "bytes */" + std::to_string(data.size()));
        return Answer(w, 416);
      }
      end = std::min<int64_t>(end, static_cast<int64_t>(data.size()) - 1);
      w.header().Set("Content-Range", base::Sprintf("bytes %d-%d/%d", start, end, data.size()));
      return Answer(w, 206, std::string_view(data).substr(start, end - start + 1), "application/octet-stream");
    }
    Answer(w, 200, data, "application/octet-stream");
  }

  void UploadAccepted(proxy::ResponseWriter& w, const std::string& repo, const std::string& id, size_t size) {
    w.header().Set("Location", "/v2/" + repo + "/blobs/uploads/" + id);
    // Range names the last byte held, not the count: five bytes are "0-4". An empty upload also
    // says "0-0", as the form has no way to write zero bytes.
    w.header().Set("Range", "0-" + std::to_string(size == 0 ? 0 : size - 1));
    w.header().Set(std::string(kUploadHeader), id);
    Answer(w, 202);
  }

  void BlobCreated(proxy::ResponseWriter& w, const std::string& repo, const std::string& digest) {
    w.header().Set("Location", "/v2/" + repo + "/blobs/" + digest);
    w.header().Set(std::string(kDigestHeader), digest);
    Answer(w, 201);
  }

  void Serve(proxy::ResponseWriter& w, proxy::Request& r) {
    auto read = httpclient::ReadAll(*r.Body);
    std::string body = read.ok() ? *read : "";
    // Recorded before faults and access checks, so requests that are refused or made to fail
    // appear in the log too.
    Record("main", r, body.size());
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu);
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (base::HasSuffix(r.Path, it->suffix)) {
          // The fault is copied because its entry may be erased on the next line, which also makes
          // the iterator invalid; hence the break. With a count of 2, two matching requests fail
          // and the third is served normally. The earliest matching entry is used up first.
          fault = *it;
          if (--it->count <= 0) faults.erase(it);
          break;
        }
      }
    }
    if (fault) return Answer(w, fault->status, fault->body, fault->content_type);
    Route rt = route(r.Path);
    auto q = base::ParseQuery(r.RawQuery);
    base::Values query = q.ok() ? *q : base::Values{};
    // Every method except GET and HEAD needs push in addition to pull, deletes included.
    bool write = r.Method != "GET" && r.Method != "HEAD";
    std::vector<std::string> scopes;
    if (!rt.repo.empty()) {
      scopes.push_back("repository:" + rt.repo + ":pull");
      if (write) scopes.push_back("repository:" + rt.repo + ":push");
    }
    std::string mount_from = queryValue(query, "from");
    // Mounting makes another repository's blob readable here, so the caller must be allowed to
    // pull from that one as well.
    if (rt.kind == Route::kUploadStart && !mount_from.empty()) scopes.push_back("repository:" + mount_from + ":pull");
    // These routes are settled before the common access check: the token route must be reachable
    // without a token, and the ping asks for no repository.
    switch (rt.kind) {
      case Route::kNone:
        return Error(w, 404, "UNSUPPORTED", "no such route");
      case Route::kToken:
        if (!options.token_auth) return Error(w, 404, "UNSUPPORTED", "no token realm");
        return ServeToken(w, r, body);
      case Route::kPing:
        if (!Authorized(w, r, {})) return;
        return Answer(w, 200, "{}", "application/json");
      default:
        break;
    }
    if (!Authorized(w, r, scopes)) return;
    // Held for the rest of the request so that each case sees and changes the maps as one step.
    // The cases that send large bodies release it first.
    std::unique_lock lock(mu);
    switch (rt.kind) {
      case Route::kTags: {
        auto it = manifests.find(rt.repo);
        std::vector<std::string> all;
        if (it != manifests.end()) {
          // The map is ordered by key, so the tags come out sorted, which the `last` paging below
          // depends on. Digest keys are left out, as they are not tags.
          for (const auto& [ref, m] : it->second) {
            if (!base::HasPrefix(ref, "sha256:")) all.push_back(ref);
          }
        }
        // A repository counts as known once repo_blobs has an entry for it, so one without tags
        // can still answer with an empty list.
        if (all.empty() && !repo_blobs.count(rt.repo)) return Error(w, 404, "NAME_UNKNOWN", "repository name not known to registry");
        std::string last = queryValue(query, "last");
        // The server's page size applies unless the request gives its own `n`; 0 means no limit.
        int64_t n = options.tag_page_size;
        if (auto given = queryValue(query, "n"); !given.empty() && (!parseInt(given, n) || n < 0)) {
          return Error(w, 400, "PAGINATION_NUMBER_INVALID", "invalid number of results requested");
        }
        std::vector<std::string> page;
        for (const auto& t : all) {
          if (!last.empty() && t <= last) continue;
          page.push_back(t);
        }
        // With tags a, b, c, d and n=2 the first page is a, b with a link to last=b. The next is
        // c, d without a link, because exactly n remaining tags leave nothing to follow.
        bool more = n > 0 && static_cast<int64_t>(page.size()) > n;
        if (more) {
          page.resize(n);
          w.header().Set("Link", "</v2/" + rt.repo + "/tags/list?last=" + base::QueryEscape(page.back()) +
                                     "&n=" + std::to_string(n) + ">; rel=\"next\"");
        }
        std::string out = "{\"name\":" + quoteJSON(rt.repo) + ",\"tags\":[";
        for (size_t i = 0; i < page.size(); i++) out += (i ? "," : "") + quoteJSON(page[i]);
        out += "]}";
        return Answer(w, 200, out, "application/json");
      }
      case Route::kManifest: {
        auto& repo = manifests[rt.repo];
        if (r.Method == "PUT") {
          // The digest is taken over the exact bytes received, and the media type is the one the
          // client sent; both are given back unchanged on a read. The blobs the manifest names are
          // not looked up.
          Manifest m{r.Header.Get("Content-Type"), body, Digest(body)};
          if (base::HasPrefix(rt.ref, "sha256:") && rt.ref != m.digest) {
            return Error(w, 400, "DIGEST_INVALID", "provided digest did not match uploaded content");
          }
          repo[rt.ref] = m;
          repo[m.digest] = m;
          w.header().Set("Location", "/v2/" + rt.repo + "/manifests/" + m.digest);
          w.header().Set(std::string(kDigestHeader), m.digest);
          return Answer(w, 201);
        }
        auto it = repo.find(rt.ref);
        if (it == repo.end()) {
          // The lookup with [] above created an entry for an unknown repository; this removes it
          // again, so a failed read does not leave an empty one behind.
          if (repo.empty()) manifests.erase(rt.repo);
          return Error(w, 404, "MANIFEST_UNKNOWN", "manifest unknown");
        }
        if (r.Method == "DELETE") {
          // A copy, since the loop erases the entry `it` points to. All entries with this digest
          // go, so deleting by one tag also removes the other tags of the same manifest.
          std::string digest = it->second.digest;
          for (auto m = repo.begin(); m != repo.end();) m = m->second.digest == digest ? repo.erase(m) : std::next(m);
          return Answer(w, 202);
        }
        w.header().Set(std::string(kDigestHeader), it->second.digest);
        if (r.Method == "HEAD") {
          w.header().Set("Content-Type", it->second.media_type);
          w.header().Set("Content-Length", std::to_string(it->second.body.size()));
          w.WriteHeader(200);
          return;
        }
        // Copied so that the lock can be released before the body is sent; a slow reader then does
        // not hold up other requests.
        Manifest m = it->second;
        lock.unlock();
        return Answer(w, 200, m.body, m.media_type);
      }
      case Route::kBlob: {
        auto known = repo_blobs[rt.repo].count(rt.ref);
        if (!known) return Error(w, 404, "BLOB_UNKNOWN", "blob unknown to registry");
        if (r.Method == "DELETE") {
          // Takes the blob out of this repository alone; the bytes stay in `blobs` for other
          // repositories and for the blob host.
          repo_blobs[rt.repo].erase(rt.ref);
          return Answer(w, 202);
        }
        // Access was checked above, and HEAD is still answered here. The redirect keeps the
        // request's path, whose last part is the digest that ServeBlobHost looks up.
        if (r.Method == "GET" && options.redirect_blobs) {
          w.header().Set("Location", "http://" + blob_host + r.RequestURI);
          return Answer(w, 307);
        }
        // This shared pointer keeps the bytes alive after the lock is released, even if the map's
        // entry is replaced meanwhile.
        auto data = blobs[rt.ref];
        lock.unlock();
        return ServeBytes(w, r, rt.ref, *data);
      }
      case Route::kUploadStart: {
        std::string digest = queryValue(query, "digest");
        std::string mount = queryValue(query, "mount");
        // A mount succeeds when the source repository has the blob, and no bytes are sent.
        // Otherwise the request goes on as an ordinary upload and, without a digest, gets a 202
        // with a session.
        if (!mount.empty() && !mount_from.empty() && repo_blobs[mount_from].count(mount)) {
          repo_blobs[rt.repo].insert(mount);
          return BlobCreated(w, rt.repo, mount);
        }
        // A digest on the opening request means the whole blob is in its body, so no session is
        // needed.
        if (!digest.empty()) {
          if (Digest(body) != digest) return Error(w, 400, "DIGEST_INVALID", "provided digest did not match uploaded content");
          blobs[digest] = std::make_shared<const std::string>(body);
          repo_blobs[rt.repo].insert(digest);
          return BlobCreated(w, rt.repo, digest);
        }
        std::string id = randomHex(16);
        uploads[id] = {rt.repo, body};
        return UploadAccepted(w, rt.repo, id, body.size());
      }
      case Route::kUpload: {
        auto it = uploads.find(rt.ref);
        // A session is bound to the repository that opened it; the access check covered the one in
        // the path, so an id from elsewhere counts as unknown.
        if (it == uploads.end() || it->second.repo != rt.repo) {
          return Error(w, 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
        }
        Upload& up = it->second;
        if (r.Method == "DELETE") {
          uploads.erase(it);
          return Answer(w, 204);
        }
        if (r.Method == "GET") {
          w.header().Set("Range", "0-" + std::to_string(up.data.empty() ? 0 : up.data.size() - 1));
          w.header().Set(std::string(kUploadHeader), rt.ref);
          return Answer(w, 204);
        }
        std::string range = r.Header.Get("Content-Range");
        if (!range.empty()) {
          auto dash = range.find('-');
          int64_t start = -1;
          // A chunk must start where the data ends: with five bytes held, "5-9" is accepted, while
          // "4-8" and "6-9" get 416. The end of the range is not compared with the body, and a
          // "bytes " prefix does not parse.
          if (dash == std::string::npos || !parseInt(range.substr(0, dash), start) ||
              start != static_cast<int64_t>(up.data.size())) {
            return Answer(w, 416);
          }
        }
        // Runs for PATCH and PUT alike, so the closing PUT may carry the last chunk or the entire
        // blob.
        up.data += body;
        if (r.Method == "PATCH") return UploadAccepted(w, rt.repo, rt.ref, up.data.size());
        if (r.Method == "PUT") {
          std::string digest = queryValue(query, "digest");
          // The digest covers all chunks together. On a mismatch the session is kept.
          if (Digest(up.data) != digest) return Error(w, 400, "DIGEST_INVALID", "provided digest did not match uploaded content");
          // The bytes are moved out of the session, which is erased two lines down; `up` must not
          // be used after that.
          blobs[digest] = std::make_shared<const std::string>(std::move(up.data));
          repo_blobs[rt.repo].insert(digest);
          uploads.erase(it);
          return BlobCreated(w, rt.repo, digest);
        }
        return Error(w, 405, "UNSUPPORTED", "The operation is unsupported.");
      }
      default:
        return Error(w, 404, "UNSUPPORTED", "no such route");
    }
  }

  // The second host of redirected blob reads: serves any stored blob by the digest that ends
  // its path, without authentication (the redirect is the grant).
  void ServeBlobHost(proxy::ResponseWriter& w, proxy::Request& r) {
    // The request's body is not read here, so the log shows 0 for its size.
    Record("blobs", r, 0);
    std::string digest = r.Path.substr(r.Path.rfind('/') + 1);
    std::unique_lock lock(mu);
    auto it = blobs.find(digest);
    if (it == blobs.end()) return Error(w, 404, "BLOB_UNKNOWN", "blob unknown to registry");
    auto data = it->second;
    lock.unlock();
    ServeBytes(w, r, digest, *data);
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Listens and sets up the blob host before the main task starts, since Serve reads both host names
// without a lock. An early return destroys the Server, whose Close therefore has to cope with
// servers that were not yet made.
base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  Impl* impl = s->impl_.get();
  auto l = socket::Listen("tcp", impl->options.address);
  if (!l.ok()) return l.error();
  impl->main_listener = std::move(*l);
  // Taken from the listener rather than the options, so that a port of 0 turns into the one really
  // chosen.
  s->host_ = impl->host = impl->main_listener->Addr().String();
  if (impl->options.redirect_blobs) {
    // Another loopback address, so a redirected client really does change host, not just port.
    auto bl = socket::Listen("tcp", "127.0.0.2:0");
    if (!bl.ok()) return bl.error();
    impl->blob_listener = std::move(*bl);
    s->blob_host_ = impl->blob_host = impl->blob_listener->Addr().String();
    impl->blob_server = std::make_unique<proxy::Server>(
        [impl](proxy::ResponseWriter& w, proxy::Request& r) { impl->ServeBlobHost(w, r); });
    impl->blob_task = base::Task("registry-blobs", [impl] {
      impl->blob_server->Serve(base::Context::Background(), *impl->blob_listener).IgnoreError();
    });
  }
  impl->main_server =
      std::make_unique<proxy::Server>([impl](proxy::ResponseWriter& w, proxy::Request& r) { impl->Serve(w, r); });
  impl->main_task = base::Task("registry", [impl] {
    impl->main_server->Serve(base::Context::Background(), *impl->main_listener).IgnoreError();
  });
  return s;
}

Server::~Server() { Close(); }

// Closes the servers first so that their Serve calls return, then waits for the tasks; joining
// first would wait for loops that nobody has stopped. The destructor calls it again after an
// explicit Close, so each step must bear repeating.
void Server::Close() {
  if (impl_->main_server) impl_->main_server->Close();
  if (impl_->blob_server) impl_->blob_server->Close();
  impl_->main_task.Join();
  impl_->blob_task.Join();
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so a caller can go through it while requests keep arriving.
  return impl_->requests;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// The reference may be a tag or a digest, as both are keys; an unknown repository or reference
// gives an empty string.
std::string Server::ManifestDigest(const std::string& repo, const std::string& reference) const {
  std::lock_guard lock(impl_->mu);
  auto r = impl_->manifests.find(repo);
  if (r == impl_->manifests.end()) return "";
  auto m = r->second.find(reference);
  return m == r->second.end() ? "" : m->second.digest;
}

std::optional<std::string> Server::Blob(const std::string& repo, const std::string& digest) const {
  std::lock_guard lock(impl_->mu);
  auto r = impl_->repo_blobs.find(repo);
  if (r == impl_->repo_blobs.end() || !r->second.count(digest)) return std::nullopt;
  // at() relies on each listed digest having its bytes in `blobs`; code that adds to repo_blobs
  // must store the bytes first.
  return *impl_->blobs.at(digest);
}

std::string Server::PutBlob(const std::string& repo, std::string bytes) {
  // Computed before the bytes are moved into the map. Storing the same bytes again replaces them
  // with an equal copy.
  std::string digest = Digest(bytes);
  std::lock_guard lock(impl_->mu);
  impl_->blobs[digest] = std::make_shared<const std::string>(std::move(bytes));
  impl_->repo_blobs[repo].insert(digest);
  return digest;
}

std::string Server::PutManifest(const std::string& repo, const std::string& tag, const std::string& media_type,
                                std::string bytes) {
  Impl::Manifest m{media_type, bytes, Digest(bytes)};
  std::lock_guard lock(impl_->mu);
  // Entered under tag and digest, just as a client's PUT does, so a later pull by digest finds it
  // too.
  impl_->manifests[repo][tag] = m;
  impl_->manifests[repo][m.digest] = m;
  return m.digest;
}

bool Server::Admits(const std::string& token, const std::string& scope) const { return impl_->Admits(token, scope); }

// Plans do not replace each other: two for the same suffix are used up in the order they were
// added. A count of 0 still fails one request, because Serve counts down after the match.
void Server::Fail(std::string suffix, int status, std::string content_type, std::string body, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(suffix), status, std::move(content_type), std::move(body), count});
}

// The result is "sha256:" and 64 lowercase hex digits, 71 characters in all. Other code strips the
// first seven to get a blob's file name, and stored keys are compared as text, so the form must
// not change.
std::string Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < n; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace norvak::standins::registry
