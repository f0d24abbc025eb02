// Single build records: one build streamed from its node, deletions, the error status, blobs,
// the progress stream and the trace.
#include <fcntl.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <thread>

#include "base/json.h"
#include "buildengine/api/services/control/client.h"
#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "common/pkg/protosupport/protosupport.h"
#include "forgewatch/buildmanager/listener.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"
#include "forgewatch/otelutil/otelutil.h"
#include "buildengine/session/contentstore/content.grpc.pb.h"

namespace norvak::forgewatch::buildmanager {

using logger::Log;
namespace v1 = tavro::craftmill::v1;

namespace {

// An error of the engine's that means the record is gone already.
bool isNotFound(const base::Error& err) { return errdefs::HTTPStatus(err) == 404; }

// Runs a client's release function when the scope ends, so each return path gives the node's
// client back. An empty f is skipped. Never copy one: every copy would run f again. Where it is
// used it is declared ahead of the call and the stream, and locals are destroyed in reverse order,
// so both are gone by the time f runs.
struct released {
  std::function<base::Error()> f;
  ~released() {
    if (f) f().IgnoreError();  // the node state keeps the connection
  }
};

// The progress log of an imported build: each message a 4-byte little-endian length and a
// StatusResponse. A message may be no longer than what is left of the blob.
constexpr size_t kFirstMessageBuffer = 32768;

// Deletes one record on its node; a record the engine no longer has counts as deleted. Any
// other failure is logged and returned, wrapped.
base::Error deleteRecord(const base::Context& ctx, const buildermanager::BuildClient& client, const std::string& builder,
                         const std::string& node, const std::string& ref) {
  // Each deletion makes its own stub and call context over the shared connection, which lets many
  // threads run this function for one client at the same time.
  auto cc = buildengine::api::services::control::NewControlClient(client->conn());
  buildengine::util::grpccall::callContext call(ctx);
  v1::UpdateBuildHistoryRequest req;
  req.set_ref(ref);
  req.set_delete_(true);
  v1::UpdateBuildHistoryResponse resp;
  base::Error err = buildengine::util::grpcerrors::FromStatus(cc->UpdateBuildHistory(call.get(), req, &resp));
  // The full reference as the API writes it, such as "mill/node0/abc"; the engine itself was sent
  // only the last part.
  const std::string q = builder + "/" + node + "/" + ref;
  if (!err) {
    Log().Debugf("build record removed \"%s\"", q);
    return {};
  }
  // Tested before the wrapping and logging below, so deleting the same record twice, or one that
  // went away in the meantime, neither fails nor leaves an error in the log.
  if (isNotFound(err)) return {};
  base::Error wrapped = err.Wrap("failed to remove build record \"" + q + "\"");
  Log().Errorf("%v", wrapped);
  return wrapped;
}

}  // namespace

// Passes one build to cb as event JSON. An imported build gives a single call and returns. A
// node's build is followed over a history stream narrowed to ref, with a call for each event until
// the stream ends, ctx is done or cb returns an error, which becomes the result.
base::Error Manager::ListenBuild(const base::Context& ctx, const std::string& builder, const std::string& node,
                                 const std::string& ref, const api::JSONCallback& cb) {
  if (builder == api::kImportedBuilder) {
    // Having no store at all is answered like a reference the store doesn't hold.
    auto b = opt_.BuildStore ? opt_.BuildStore->Get(ref) : std::nullopt;
    if (!b) return errdefs::ErrRecordNotFound;
    auto ls = importedLocalState(*b, true);
    BuilderBaseInfo base;
    base.Name = std::string(api::kImportedBuilder);
    base.Driver = "import";
    const Attrs attrs = attrsOf(b->Record);
    auto json = MarshalEvent(BuildEvent{"update", std::make_shared<BuildHistoryRecord>(b->Record), std::nullopt, ls,
                                        b->DefaultPlatform, buildName(attrs, nullptr), base,
                                        buildIdentity(attrs, ls ? &*ls : nullptr)});
    if (!json.ok()) return json.error();
    return cb(*json);
  }
  // The client look-up may wait for the node's state: not under mu_.
  auto nc = opt_.BuilderManager->GetClient(ctx, builder, node);
  // Copied out under mu_, as listeners_ may change once the lock is gone. With no listener for
  // this node the event carries an empty builder description.
  BuilderBaseInfo base;
  {
    std::lock_guard l(mu_);
    if (auto it = listeners_.find(builder + "/" + node); it != listeners_.end()) base = it->second->builder;
  }
  if (!nc.ok()) return nc.error();
  released rel{nc->release};
  auto cc = buildengine::api::services::control::NewControlClient(nc->client->conn());
  buildengine::util::grpccall::callContext call(ctx);
  v1::BuildHistoryRequest req;
  req.set_ref(ref);
  auto stream = cc->ListenBuildHistory(call.get(), req);
  if (!stream) return base::Error::New("build history stream not opened");
  // The local state is optional: if it can't be read, the name and the identity are worked out
  // from the record's attributes alone.
  std::optional<LocalState> ls;
  if (auto got = readLocalState(builder, node, ref); got.ok()) ls = *got;
  v1::BuildHistoryEvent ev;
  while (stream->Read(&ev)) {
    auto rec = std::make_shared<BuildHistoryRecord>(ev.record());
    // The engine knows the build by its bare reference, while events carry the full one: "done1"
    // on node "mill0" of "mill" becomes "mill/mill0/done1".
    rec->set_ref(builder + "/" + node + "/" + ref);
    // A record with only the single result gets it filed in the per-platform map too, so a reader
    // of results finds it there. The key is the "platform" attribute if set and not empty, say
    // "linux/arm64", otherwise the node's default platform.
    if (rec->has_result() && rec->results().empty()) {
      std::string key = nc->defaultPlatform;
      if (auto p = rec->frontendattrs().find("platform"); p != rec->frontendattrs().end() && !p->second.empty()) key = p->second;
      (*rec->mutable_results())[key] = rec->result();
    }
    // The details are left out of the event; Error() fetches the full status when it is asked for.
    if (rec->has_error()) rec->mutable_error()->clear_details();
    const Attrs attrs = attrsOf(*rec);
    auto json = MarshalEvent(BuildEvent{ev.type() == v1::DELETED ? "delete" : "update", rec, std::nullopt, ls,
                                        nc->defaultPlatform, buildName(attrs, ls ? &*ls : nullptr), base,
                                        buildIdentity(attrs, ls ? &*ls : nullptr)});
    if (!json.ok()) return json.error();
    if (auto err = cb(*json)) {
      // Without the cancel, Finish could wait on a stream the engine still holds open.
      call.get()->TryCancel();
      (void)stream->Finish();  // ended here; the reason is the callback's
      return err;
    }
  }
  base::Error err = buildengine::util::grpcerrors::FromStatus(stream->Finish());
  // A call ended through ctx also comes back as a gRPC failure; the caller gets the context's own
  // error in its place.
  if (ctx.IsDone()) return ctx.Err();
  return err;
}

// Takes full references, "builder/node/ref". All of them are parsed before anything is deleted, so
// one malformed entry fails the call with no record touched. They are then grouped by node, which
// needs one client look-up per node however many records it loses.
base::Error Manager::Delete(const base::Context& ctx, const std::vector<std::string>& refs) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const auto& r : refs) {
    // Exactly two slashes are required. For "mill/node0/abc", a is 4 and b is 10, which gives
    // "mill", "node0" and "abc"; "mill/abc" and "a/b/c/d" are both refused.
    const size_t a = r.find('/');
    const size_t b = a == std::string::npos ? a : r.find('/', a + 1);
    if (a == std::string::npos || b == std::string::npos || r.find('/', b + 1) != std::string::npos) {
      return base::Error::New("invalid reference \"" + r + "\"");
    }
    groups[{r.substr(0, a), r.substr(a + 1, b - a - 1)}].push_back(r.substr(b + 1));
  }
  std::mutex failedMu;
  std::vector<std::string> failed;
  for (const auto& [key, engineRefs] : groups) {
    const auto& [builder, node] = key;
    if (builder == api::kImportedBuilder) {
      if (!opt_.BuildStore) return errdefs::NewHTTPError(500, "store not initialized");
      if (auto err = opt_.BuildStore->DeleteRefs(ctx, engineRefs)) return err;
      continue;
    }
    auto nc = opt_.BuilderManager->GetClient(ctx, builder, node);
    // A node that can't be reached ends the call here; groups handled before it stay deleted.
    if (!nc.ok()) return nc.error();
    released rel{nc->release};
    std::vector<std::thread> deletions;
    for (const auto& r : engineRefs) {
      // One thread per record. The reference and the client are copied into it, the rest is
      // captured by reference, which holds because the threads are joined before this turn of the
      // loop ends.
      deletions.emplace_back([&, r, client = nc->client] {
        if (!deleteRecord(ctx, client, builder, node, r)) return;
        std::lock_guard l(failedMu);
        failed.push_back(builder + "/" + node + "/" + r);
      });
    }
    // Must come before the vector and rel are destroyed: a std::thread destroyed while joinable
    // terminates the process, and the deletions still need the client. After the last join, failed
    // is read without its mutex.
    for (auto& t : deletions) t.join();
  }
  if (failed.empty()) return {};
  std::string list;
  for (size_t i = 0; i < failed.size(); i++) list += (i ? ", " : "") + failed[i];
  return base::Error::New("failed to remove the following build record(s): " + list);
}

// Deletes the completed builds of every node of a builder, one node after another. The first node
// that fails ends the call, leaving the nodes after it untouched.
base::Error Manager::DeleteAll(const base::Context& ctx, const std::string& builder) {
  auto cbs = opt_.BuilderManager->GetClients(ctx, builder);
  if (!cbs.ok()) return cbs.error();
  for (const auto& [node, cb] : *cbs) {
    auto nc = cb();
    if (!nc.ok()) return nc.error();
    released rel{nc->release};
    auto cc = buildengine::api::services::control::NewControlClient(nc->client->conn());
    buildengine::util::grpccall::callContext call(ctx);
    v1::BuildHistoryRequest req;
    // Asks the engine to end the stream after the records it has now; a stream that stayed open
    // for new builds would keep the loop below from finishing.
    req.set_earlyexit(true);
    auto stream = cc->ListenBuildHistory(call.get(), req);
    if (!stream) return base::Error::New("build history stream not opened");
    std::vector<std::thread> deletions;
    std::vector<base::Error> errs;
    std::mutex errsMu;
    v1::BuildHistoryEvent ev;
    while (stream->Read(&ev)) {
      if (!ev.record().has_completedat()) continue;  // a running build stays
      // Deletions start while the stream is still being read. The reference is copied because the
      // next Read overwrites ev.
      deletions.emplace_back([&, r = ev.record().ref(), client = nc->client, node = node] {
        base::Error err = deleteRecord(ctx, client, builder, node, r);
        if (!err) return;
        std::lock_guard l(errsMu);
        errs.push_back(err);
      });
    }
    // The stream's status is kept until the threads are joined, as returning with joinable threads
    // would terminate the process. It then takes precedence over failed deletions, of which only
    // the first recorded is returned; deleteRecord has logged each of them.
    base::Error err = buildengine::util::grpcerrors::FromStatus(stream->Finish());
    for (auto& t : deletions) t.join();
    if (err) return err;
    if (!errs.empty()) return errs.front();
  }
  return {};
}

// Gives the build's error status as JSON, or an empty optional for a build that recorded no error.
// The record comes from the store or from the first event of a history stream, and the status from
// the external blob if the record names one, else from the record itself.
base::Result<std::optional<std::string>> Manager::Error(const base::Context& ctx, const std::string& builder,
                                                        const std::string& node, const std::string& ref) {
  std::optional<BuildHistoryRecord> rec;
  if (builder == api::kImportedBuilder) {
    if (auto b = opt_.BuildStore ? opt_.BuildStore->Get(ref) : std::nullopt) rec = b->Record;
  } else {
    auto nc = opt_.BuilderManager->GetClient(ctx, builder, node);
    if (!nc.ok()) return nc.error();
    // Lives only to the end of this block, so this client is released before WriteBlob below takes
    // one of its own.
    released rel{nc->release};
    auto cc = buildengine::api::services::control::NewControlClient(nc->client->conn());
    buildengine::util::grpccall::callContext call(ctx);
    v1::BuildHistoryRequest req;
    req.set_ref(ref);
    req.set_earlyexit(true);
    auto stream = cc->ListenBuildHistory(call.get(), req);
    if (!stream) return base::Error::New("build history stream not opened");
    v1::BuildHistoryEvent ev;
    if (stream->Read(&ev)) {
      rec = ev.record();
      call.get()->TryCancel();
      (void)stream->Finish();  // one event was all that was asked for
    } else if (auto err = buildengine::util::grpcerrors::FromStatus(stream->Finish())) {
      return err;
    }
  }
  // Also reached when the node's stream ends with an OK status but without an event.
  if (!rec) return errdefs::ErrRecordNotFound;
  google::rpc::Status st;
  if (!rec->has_externalerror()) {
    if (!rec->has_error()) return std::optional<std::string>{};
    st = rec->error();
  } else {
    std::string bytes;
    // WriteBlob tells imported builds from node builds by itself, so both kinds go through this
    // one call. The blob arrives in pieces and is parsed only once it is complete.
    if (auto err = WriteBlob(ctx, builder, node, rec->externalerror().digest(), [&bytes](std::string_view b) {
          bytes.append(b);
          return base::Error{};
        })) {
      return err.Wrap("failed to read external error blob");
    }
    if (!st.ParseFromString(bytes)) return base::Error::New("failed to unmarshal external error: invalid wire data");
  }
  auto json = protosupport::MarshalJSON(st);
  if (!json.ok()) return json.error();
  return std::optional<std::string>(*json);
}

// Hands a blob to w piece by piece, from the local content store for an imported build and over
// the engine's connection otherwise. Each view points into a buffer that is reused or freed
// afterwards, so w must copy what it wants to keep. An error from w stops the reading and is
// returned.
base::Error Manager::WriteBlob(const base::Context& ctx, const std::string& builder, const std::string& node,
                               const std::string& digest, const api::BlobWriter& w) {
  if (builder == api::kImportedBuilder) {
    if (!opt_.BuildStore) return errdefs::NewHTTPError(500, "store not initialized");
    auto fd = opt_.BuildStore->content().Open(digest);
    if (!fd.ok()) return fd.error();
    std::vector<char> buf(1 << 16);
    base::Error err;
    for (;;) {
      const ssize_t n = ::read(*fd, buf.data(), buf.size());
      // A read interrupted by a signal has failed with nothing consumed, so it is simply tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Errno(errno).Wrap("reading blob " + digest);
        break;
      }
      if (n == 0) break;
      // Assigns and tests in one step. Like the other ways out it breaks rather than returns, so
      // that the descriptor is closed below.
      if ((err = w(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
    }
    ::close(*fd);
    return err;
  }
  auto nc = opt_.BuilderManager->GetClient(ctx, builder, node);
  if (!nc.ok()) return nc.error();
  released rel{nc->release};
  auto stub = containerd::services::content::v1::Content::NewStub(nc->client->conn());
  buildengine::util::grpccall::callContext call(ctx);
  containerd::services::content::v1::ReadContentRequest req;
  req.set_digest(digest);
  auto stream = stub->Read(call.get(), req);
  if (!stream) return base::Error::New("content stream not opened");
  containerd::services::content::v1::ReadContentResponse resp;
  while (stream->Read(&resp)) {
    if (auto err = w(resp.data())) {
      call.get()->TryCancel();
      (void)stream->Finish();  // ended here; the reason is the writer's
      return err;
    }
  }
  return buildengine::util::grpcerrors::FromStatus(stream->Finish());
}

// Replays the stored progress log of an imported build, calling cb once per message in the order
// of the blob. A build without a log succeeds with no call at all.
base::Error Manager::statusStore(const std::string& ref, const api::JSONCallback& cb) {
  auto b = opt_.BuildStore ? opt_.BuildStore->Get(ref) : std::nullopt;
  if (!b) return errdefs::ErrRecordNotFound;
  if (!b->Record.has_logs()) return {};
  auto fd = opt_.BuildStore->content().Open(b->Record.logs().digest());
  if (!fd.ok()) return fd.error();
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close{*fd};
  // Keeps reading until n bytes are there, since one read may return fewer. A count below n
  // therefore means the end of the file, not an error.
  auto readFull = [&](char* p, size_t n) -> base::Result<size_t> {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(*fd, p + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errno(errno);
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
  std::string msg(kFirstMessageBuffer, '\0');
  for (;;) {
    unsigned char len[4];
    auto n = readFull(reinterpret_cast<char*>(len), 4);
    if (!n.ok()) return n.error();
    // The end of the file is normal only between two messages. One to three bytes of a length, or
    // a body that stops early, mean a truncated log.
    if (*n == 0) return {};
    if (*n < 4) return base::ErrUnexpectedEOF;
    // The bytes 2C 01 00 00 give 44 + 256 = 300. Each is widened before its shift, as a high byte
    // of 80 or more shifted by 24 wouldn't fit an int.
    const size_t size = size_t{len[0]} | size_t{len[1]} << 8 | size_t{len[2]} << 16 | size_t{len[3]} << 24;
    // The buffer only grows and is used again for the next message, so bytes of an earlier one may
    // follow the first size bytes; the parse is given size for that reason. A length of 0 is valid
    // and yields an empty status.
    if (size > msg.size()) msg.resize(size);
    auto got = readFull(msg.data(), size);
    if (!got.ok()) return got.error();
    if (*got < size) return base::ErrUnexpectedEOF;
    v1::StatusResponse resp;
    if (!resp.ParseFromArray(msg.data(), static_cast<int>(size))) return base::Error::New("invalid status message");
    auto json = protosupport::MarshalJSON(resp);
    if (!json.ok()) return json.error();
    if (auto err = cb(*json)) return err;
  }
}

// Streams a build's progress to cb as JSON, from the stored log or live from the node. As in
// ListenBuild, an error from cb cancels the stream and is returned, and a finished ctx is reported
// as its own error, before anything is logged.
base::Error Manager::Status(const base::Context& ctx, const std::string& builder, const std::string& node,
                            const std::string& ref, const api::JSONCallback& cb) {
  if (builder == api::kImportedBuilder) return statusStore(ref, cb);
  auto nc = opt_.BuilderManager->GetClient(ctx, builder, node);
  if (!nc.ok()) return nc.error();
  released rel{nc->release};
  auto cc = buildengine::api::services::control::NewControlClient(nc->client->conn());
  buildengine::util::grpccall::callContext call(ctx);
  v1::StatusRequest req;
  req.set_ref(ref);
  auto stream = cc->Status(call.get(), req);
  if (!stream) return base::Error::New("status stream not opened");
  v1::StatusResponse msg;
  while (stream->Read(&msg)) {
    auto json = protosupport::MarshalJSON(msg);
    if (!json.ok()) return json.error();
    if (auto err = cb(*json)) {
      call.get()->TryCancel();
      (void)stream->Finish();  // ended here; the reason is the callback's
      return err;
    }
  }
  base::Error err = buildengine::util::grpcerrors::FromStatus(stream->Finish());
  if (ctx.IsDone()) return ctx.Err();
  if (!err) return {};
  Log().Errorf("%v", err.Wrap("error receiving status event " + builder + "/" + node));
  auto [st, found] = buildengine::util::grpcerrors::AsGRPCStatus(err);
  // Code 2 is gRPC's UNKNOWN, which says nothing about the cause, so the message text has to tell
  // an unknown build apart from other failures. "no such job abc" becomes the not-found error; the
  // same text under another code is returned unchanged.
  if (found && st && st->code() == 2 && st->message().starts_with("no such job ")) return errdefs::ErrRecordNotFound;
  return err;
}

base::Result<std::string> Manager::Traces(const base::Context& ctx, const std::string& builder,
                                          const std::string& node, const std::string& digest,
                                          const std::string& format) {
  std::string bytes;
  // The size is checked before each append, so bytes never grows past 64 MiB (67,108,864 bytes); a
  // trace of exactly that size still passes. The error returned by the callback stops WriteBlob
  // and comes back wrapped.
  if (auto err = WriteBlob(ctx, builder, node, digest, [&bytes](std::string_view b) {
        // A trace is parsed whole in memory: it is bounded as the other metadata blobs are.
        if (bytes.size() + b.size() > (size_t{64} << 20)) return base::Error::New("trace larger than 64 MiB");
        bytes.append(b);
        return base::Error{};
      })) {
    return err.Wrap("failed to load craftmill traces");
  }
  return otelutil::TracesInfo(bytes, format);
}

}  // namespace norvak::forgewatch::buildmanager
