// The 17 routes of the desktop UI: builders, the build history, and single build records.
#include <fcntl.h>
#include <unistd.h>

#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "common/pkg/ipc/http_server.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"
#include "forgewatch/server/server.h"
#include "forgewatch/sse/sse.h"

namespace norvak::forgewatch::server {

namespace {

using logger::Log;

// Shared by the handlers below. A handler that returns one of these has it answered by
// Server::errorHandler, which takes code and message from the status error itself: a missing id
// gives 400 with "missing builderid" as the message.
const base::Error errMissingBuilderID = errdefs::NewHTTPError(400, "missing builderid");
const base::Error errBuilderIDNodeIDRefRequired = errdefs::NewHTTPError(400, "builderid, nodeid and ref required");
const base::Error errBuilderIDNodeIDRequired = errdefs::NewHTTPError(400, "builderid and nodeid required");

}  // namespace

struct BuilderMakeDefaultRequest {
  // A body without the key keeps this default, so {} asks for an unforced switch. A body is still
  // needed: an empty one fails to decode and is answered 400.
  bool Force = false;
};
BOOST_DESCRIBE_STRUCT(BuilderMakeDefaultRequest, (), (Force))
NORVAK_TAGS(BuilderMakeDefaultRequest, {"Force", R"(json:"force")"})

namespace {

// Handlers call this before they ask a manager for anything, so a malformed body changes nothing.
template <typename T>
base::Error decodeBody(ipc::HTTPContext& c, T& out) {
  if (auto err = base::json::Unmarshal(c.Body(), out)) return errdefs::NewDecodeError(err);
  return {};
}

// A value of the query or, for a form body, of the form.
std::string formValue(ipc::HTTPContext& c, const std::string& name) {
  // The query wins over the form, and the first of repeated values counts: ?force=0&force=1 gives
  // 0. The count check comes first because v[name] would insert a missing name.
  if (auto v = c.QueryParams(); v.count(name) && !v[name].empty()) return v[name].front();
  // Compared by prefix because the header may carry parameters, such as a charset, after the media
  // type. A form that does not parse counts as one without the name, not as an error.
  if (c.RequestHeader().Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    if (auto form = base::ParseQuery(c.Body()); form.ok()) {
      if (auto it = form->find(name); it != form->end() && !it->second.empty()) return it->second.front();
    }
  }
  return "";
}

// The texts Go's strconv.ParseBool takes as true; anything else is false.
bool parseForce(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// The callback holds the stream by reference, so it must not be used after the handler that owns p
// has returned. The result of SendJSON goes back to the manager, which learns that way of a failed
// write.
api::JSONCallback sender(sse::Progress& p) {
  return [&p](const std::string& json) { return p.SendJSON(json); };
}

// Checks the ids first, then that a digest is there, then its form, so a manager is not asked with
// a malformed one. digest is meaningful only when no error comes back; a sha256 digest one
// character short is answered 400.
base::Error blobArgs(ipc::HTTPContext& c, std::string& digest) {
  if (c.Param("builderid").empty() || c.Param("nodeid").empty()) return errBuilderIDNodeIDRequired;
  digest = c.QueryParam("digest");
  if (digest.empty()) return errdefs::NewHTTPError(400, "digest required");
  if (!api::ValidDigest(digest)) return errdefs::NewHTTPError(400, "invalid digest " + digest);
  return {};
}

// Reads a local file for an import.
class fileReader {
 public:
  // Takes over an open descriptor and closes it when the reader goes out of scope, so the handler
  // needs no close of its own on its error returns.
  explicit fileReader(int fd) : fd_(fd) {}
  ~fileReader() { ::close(fd_); }
  base::Result<size_t> Read(char* buf, size_t n) {
    for (;;) {
      // Zero is the end of the file and is handed on as such, which ends the import. A read
      // interrupted by a signal is repeated, since it moved no data and is no failure of the file.
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Errno(errno).Wrap("read");
    }
  }

 private:
  int fd_;
};

}  // namespace

// The handlers keep a plain pointer to srv, so srv must outlive s; StartServer declares it first
// for that. Managers are fetched inside each handler, not here, because they may not exist yet
// when the routes are added, and the returned shared pointer keeps one alive for the call.
void RegisterRoutes(Server& srv, ipc::HTTPServer& s) {
  Server* h = &srv;
  // ---- builders ----
  s.Add("GET", "/builders/stream", [h](ipc::HTTPContext& c) -> base::Error {
    auto p = sse::NewStream(c);
    // A failure goes out as an event of the stream and not as a status, so the client sees 200 and
    // reads the failure's own code in the event.
    if (auto err = h->builderManager()->Listen(c.Context(), sender(*p), true)) return p->Error(err);
    return {};
  });
  s.Add("POST", "/builders", [h](ipc::HTTPContext& c) -> base::Error {
    api::BuilderCreateOpts opts;
    if (auto err = decodeBody(c, opts)) return err;
    auto name = h->builderManager()->Create(c.Context(), opts);
    if (!name.ok()) return name.error();
    return c.String(200, *name);
  });
  s.Add("POST", "/builders/:builderid/makedefault", [h](ipc::HTTPContext& c) -> base::Error {
    const std::string id = c.Param("builderid");
    if (id.empty()) return errMissingBuilderID;
    BuilderMakeDefaultRequest req;
    if (auto err = decodeBody(c, req)) return err;
    // Two of the errors are ordinary answers with status 200: ErrExist means the builder already
    // is the default and counts as success, ErrForceRequired means nothing was switched without
    // force. base::Is also finds them when wrapped. Any other error goes to the error handler.
    base::Error err = h->builderManager()->MakeDefault(c.Context(), id, req.Force);
    bool success = true, already = false, switchRequired = false;
    if (base::Is(err, base::ErrExist)) {
      already = true;
    } else if (base::Is(err, api::ErrForceRequired)) {
      success = false;
      switchRequired = true;
    } else if (err) {
      return err;
    }
    // Joined by hand since the values are three booleans, with nothing to escape.
    return c.JSON(200, std::string("{\"success\":") + (success ? "true" : "false") +
                           ",\"alreadyDefault\":" + (already ? "true" : "false") +
                           ",\"contextSwitchRequired\":" + (switchRequired ? "true" : "false") + "}");
  });
  using BuilderOp = base::Error (api::BuilderManager::*)(const base::Context&, const std::string&);
  const std::pair<const char*, BuilderOp> ops[] = {{"/builders/:builderid/stop", &api::BuilderManager::Stop},
                                                   {"/builders/:builderid/start", &api::BuilderManager::Start},
                                                   {"/builders/:builderid/delete", &api::BuilderManager::Delete}};
  for (const auto& [path, op] : ops) {
    // The pointer to the method is copied into the handler because ops is gone once this function
    // returns, while the handler runs later.
    s.Add("POST", path, [h, op = op](ipc::HTTPContext& c) -> base::Error {
      const std::string id = c.Param("builderid");
      if (id.empty()) return errMissingBuilderID;
      // A shared_ptr has no ->* operator, hence get(). The temporary shared pointer lives until
      // the call has returned, so the manager cannot go away during it.
      if (auto err = (h->builderManager().get()->*op)(c.Context(), id)) return err;
      return c.NoContent(200);
    });
  }
  s.Add("POST", "/builders/:builderid/:nodeid/loadstorage", [h](ipc::HTTPContext& c) -> base::Error {
    const std::string b = c.Param("builderid"), n = c.Param("nodeid");
    if (b.empty() || n.empty()) return errBuilderIDNodeIDRequired;
    auto info = h->builderManager()->LoadStorage(c.Context(), b, n, parseForce(formValue(c, "force")));
    if (!info.ok()) return info.error();
    // No value means there are no new figures: the answer then carries a zeroed record and
    // "updated":false, so a client must look at updated before it uses data.
    const api::StorageInfo data = info->value_or(api::StorageInfo{});
    auto json = base::json::Marshal(data);
    if (!json.ok()) return json.error();
    return c.JSON(200, "{\"data\":" + *json + ",\"updated\":" + (info->has_value() ? "true" : "false") + "}");
  });

  // ---- build history ----
  s.Add("GET", "/builds", [h](ipc::HTTPContext& c) -> base::Error {
    // A stamp that cannot be written does not fail the listing; it is reported and logged. The
    // notifier may be empty, and calling an empty std::function throws, hence the test.
    if (auto err = h->writeLastAccess()) {
      base::Error wrapped = err.Wrap("error writing last access");
      if (h->notify()) h->notify()(wrapped);
      Log().Errorf("%v", wrapped);
    }
    // The filter is filled by position: the builder's id first, then the ref to match. Swapping
    // them would still compile.
    auto list = h->buildManager()->List(c.Context(), {c.QueryParam("builderID"), c.QueryParam("matchRef")});
    if (!list.ok()) return list.error();
    return c.JSON(200, *list);
  });
  s.Add("GET", "/builds/stream", [h](ipc::HTTPContext& c) -> base::Error {
    auto p = sse::NewStream(c);
    auto feed = h->buildManager()->Listen(c.Context(), {c.QueryParam("builderID"), c.QueryParam("matchRef")});
    // Captures nothing, so a copy that outlives this handler while the feed is being followed
    // refers to nothing that is gone.
    auto failed = [](const base::Error& err) { Log().Warnf("%v", err.Wrap("error streaming builds")); };
    if (!feed.ok()) {
      failed(feed.error());
      return p->Error(feed.error());
    }
    // Followed from the event loop: a UI that keeps the stream open between builds holds no
    // thread, and each event is written to every stream from the one text.
    return sse::ServeFeed(c, *feed, failed);
  });
  s.Add("GET", "/builds/:builderid/:nodeid/:ref/stream", [h](ipc::HTTPContext& c) -> base::Error {
    const std::string b = c.Param("builderid"), n = c.Param("nodeid"), r = c.Param("ref");
    // Tested before the stream is made, so a missing id is answered as a plain 400 and not as an
    // event inside a 200 stream.
    if (b.empty() || n.empty() || r.empty()) return errBuilderIDNodeIDRefRequired;
    auto p = sse::NewStream(c);
    if (auto err = h->buildManager()->ListenBuild(c.Context(), b, n, r, sender(*p))) {
      Log().Warnf("%v", err.Wrap("error streaming build " + b + "/" + n + "/" + r));
      return p->Error(err);
    }
    return {};
  });

  // ---- build records ----
  s.Add("GET", "/builds/:builderid/:nodeid/:ref/status", [h](ipc::HTTPContext& c) -> base::Error {
    const std::string b = c.Param("builderid"), n = c.Param("nodeid"), r = c.Param("ref");
    if (b.empty() || n.empty() || r.empty()) return errBuilderIDNodeIDRefRequired;
    auto p = sse::NewStream(c);
    if (auto err = h->buildManager()->Status(c.Context(), b, n, r, sender(*p))) {
      Log().Warnf("%v", err.Wrap("error streaming build status " + b + "/" + n + "/" + r));
      return p->Error(err);
    }
    // Ends the stream with a "last-message" event, by which a reader can tell a complete status
    // from a broken connection. The two build streams above send no such event when they end well.
    return p->Close();
  });
  s.Add("GET", "/builds/:builderid/:nodeid/:ref/error", [h](ipc::HTTPContext& c) -> base::Error {
    const std::string b = c.Param("builderid"), n = c.Param("nodeid"), r = c.Param("ref");
    if (b.empty() || n.empty() || r.empty()) return errBuilderIDNodeIDRefRequired;
    auto st = h->buildManager()->Error(c.Context(), b, n, r);
    if (!st.ok()) return st.error();
    // A build without a stored error is no failure: it gets 200 with an empty body. A stored one
    // is JSON text already and is sent as it is.
    if (!st->has_value()) return c.NoContent(200);
    return c.JSON(200, **st);
  });
  s.Add("POST", "/builds/delete", [h](ipc::HTTPContext& c) -> base::Error {
    // Optional so that a body of null decodes too; it is then refused with the same 400 as an
    // empty list.
    std::optional<std::vector<std::string>> refs;
    if (auto err = decodeBody(c, refs)) return err;
    if (!refs || refs->empty()) return errdefs::NewHTTPError(400, "no refs provided");
    if (auto err = h->buildManager()->Delete(c.Context(), *refs)) return err;
    return c.NoContent(200);
  });
  s.Add("DELETE", "/builds/:builderid", [h](ipc::HTTPContext& c) -> base::Error {
    const std::string b = c.Param("builderid");
    if (b.empty()) return errMissingBuilderID;
    if (auto err = h->buildManager()->DeleteAll(c.Context(), b)) return err;
    return c.NoContent(200);
  });
  s.Add("GET", "/blobs/:builderid/:nodeid", [h](ipc::HTTPContext& c) -> base::Error {
    std::string digest;
    if (auto err = blobArgs(c, digest)) return err;
    return h->buildManager()->WriteBlob(c.Context(), c.Param("builderid"), c.Param("nodeid"), digest,
                                        [&c](std::string_view bytes) -> base::Error {
                                          // The response starts with the first chunk and not
                                          // before, so a blob that fails earlier still gets its
                                          // proper status. After that the 200 is out, and
                                          // errorHandler leaves a committed response alone.
                                          if (!c.Committed()) {
                                            if (auto err = c.StartStream(200, "")) return err;
                                          }
                                          return c.WriteChunk(bytes);
                                        });
  });
  s.Add("GET", "/traces/:builderid/:nodeid", [h](ipc::HTTPContext& c) -> base::Error {
    std::string digest;
    if (auto err = blobArgs(c, digest)) return err;
    auto info = h->buildManager()->Traces(c.Context(), c.Param("builderid"), c.Param("nodeid"), digest,
                                          c.QueryParam("format"));
    if (!info.ok()) return info.error();
    return c.JSON(200, *info);
  });
  s.Add("POST", "/upload", [h](ipc::HTTPContext& c) -> base::Error {
    auto store = h->buildStore();
    // The manager middleware lets a request through only once the store exists; this covers routes
    // registered without that middleware.
    if (!store) return errdefs::NewHTTPError(500, "store not initialized");
    base::Result<std::vector<std::string>> refs = std::vector<std::string>{};
    if (const std::string file = c.QueryParam("file"); !file.empty()) {
      // Only the user's own processes may have forgewatch read a file of theirs: on TCP any
      // local program, or a web page, could have it read any file the user can.
      if (!h->trustedPeers()) return errdefs::NewHTTPError(403, "file uploads are accepted only on the pipe");
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::PathErrno("open", file, errno).Wrap("open file");
      // Lives until Import has returned, so the file stays open for as long as the callback reads
      // from it.
      fileReader r(fd);
      refs = store->Import(c.Context(), [&r](char* buf, size_t n) { return r.Read(buf, n); });
    } else {
      size_t off = 0;
      const std::string& body = c.Body();
      refs = store->Import(c.Context(), [&](char* buf, size_t n) -> base::Result<size_t> {
        // Hands out the body piece by piece: 10 bytes read 4 at a time give 4, 4, 2 and then 0,
        // which ends the import. off never passes the body's size, so the subtraction cannot wrap.
        const size_t k = std::min(n, body.size() - off);
        std::memcpy(buf, body.data() + off, k);
        off += k;
        return k;
      });
    }
    if (!refs.ok()) return refs.error();
    auto json = base::json::Marshal(*refs);
    if (!json.ok()) return json.error();
    return c.JSON(200, *json);
  });
}

}  // namespace norvak::forgewatch::server
