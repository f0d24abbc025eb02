/*
 * Answers content calls arriving over gRPC by turning each protobuf request into a store call and
 * the store's result back into protobuf. The service copies the request's headers into a context,
 * and the routing store behind it reads that context to pick the store that does the work. Store
 * errors pass back through the routing store until toStatus gives them a gRPC code. List and Read
 * stream their answers in pieces, while Write runs a loop of request and reply over one open
 * writer.
 */
#include "buildengine/session/contentstore/contentstore.h"

#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "buildengine/session/contentstore/content.grpc.pb.h"

namespace norvak::buildengine::session::contentstore {

using namespace content;  // the store's records and kinds of failure

namespace pb = containerd::services::content::v1;

namespace {

// Blob bytes go to the engine in pieces of this size: well under the session's message limit.
constexpr size_t kReadChunk = 1 << 20;

// Matches with base::Is, so an error wrapped around a sentinel still finds its code and keeps its
// full text: "unknown store export: not found" is sent as NOT_FOUND with that message.
grpc::Status toStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  struct kind {
    const base::Error& sentinel;
    grpc::StatusCode code;
  };
  const kind kinds[] = {{ErrNotFound, grpc::StatusCode::NOT_FOUND},
                        {ErrInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT},
                        {ErrAlreadyExists, grpc::StatusCode::ALREADY_EXISTS},
                        {ErrFailedPrecondition, grpc::StatusCode::FAILED_PRECONDITION},
                        {ErrUnavailable, grpc::StatusCode::UNAVAILABLE}};
  for (const auto& k : kinds) {
    if (base::Is(err, k.sentinel)) return grpc::Status(k.code, err.Message());
  }
  // An error that wraps none of the sentinels, such as List's "list stream closed", ends up here.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// Splits nanoseconds into whole seconds and a remainder: 1500000000 becomes 1 second and 500000000
// nanos. timeOf joins the two again.
void setTime(google::protobuf::Timestamp* ts, base::Time t) {
  const int64_t ns = base::UnixNano(t);
  ts->set_seconds(ns / 1000000000);
  ts->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

base::Time timeOf(const google::protobuf::Timestamp& ts) {
  return base::FromUnixNano(ts.seconds() * 1000000000 + ts.nanos());
}

void toPB(const Info& in, pb::Info* out) {
  out->set_digest(in.Digest);
  out->set_size(in.Size);
  setTime(out->mutable_created_at(), in.CreatedAt);
  setTime(out->mutable_updated_at(), in.UpdatedAt);
  // Labels are inserted, not replaced, so out must start without any; the callers pass a message
  // just created or added.
  out->mutable_labels()->insert(in.Labels.begin(), in.Labels.end());
}

void toPB(const Status& in, pb::Status* out) {
  setTime(out->mutable_started_at(), in.StartedAt);
  setTime(out->mutable_updated_at(), in.UpdatedAt);
  out->set_ref(in.Ref);
  out->set_offset(in.Offset);
  out->set_total(in.Total);
  out->set_expected(in.Expected);
}

std::vector<std::string> listOf(const google::protobuf::RepeatedPtrField<std::string>& r) { return {r.begin(), r.end()}; }

}  // namespace

// One instance serves every call and keeps nothing between them but the store, so whatever belongs
// to a single call lives in that method's locals.
class contentService final : public pb::Content::Service {
 public:
  explicit contentService(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  grpc::Status Info(grpc::ServerContext* sc, const pb::InfoRequest* req, pb::InfoResponse* res) override {
    auto info = store_->Info(context(sc), req->digest());
    if (!info.ok()) return toStatus(info.error());
    toPB(*info, res->mutable_info());
    return grpc::Status::OK;
  }

  grpc::Status Update(grpc::ServerContext* sc, const pb::UpdateRequest* req, pb::UpdateResponse* res) override {
    // Spelled content::Info because plain Info names the method inside this class. Every field is
    // copied whatever the mask says; the mask goes along as field paths for the store to apply.
    content::Info in{req->info().digest(), req->info().size(), timeOf(req->info().created_at()),
                     timeOf(req->info().updated_at()),
                     {req->info().labels().begin(), req->info().labels().end()}};
    auto info = store_->Update(context(sc), in, listOf(req->update_mask().paths()));
    if (!info.ok()) return toStatus(info.error());
    toPB(*info, res->mutable_info());
    return grpc::Status::OK;
  }

  grpc::Status List(grpc::ServerContext* sc, const pb::ListContentRequest* req,
                    grpc::ServerWriter<pb::ListContentResponse>* w) override {
    pb::ListContentResponse batch;
    // Sends the gathered entries, if there are any, and empties the batch for reuse. A store with
    // no matching entries therefore produces no message at all, only the final status.
    auto flush = [&]() -> base::Error {
      if (batch.info_size() == 0) return {};
      if (!w->Write(batch)) return base::Error::New("list stream closed");
      batch.Clear();
      return {};
    };
    auto err = store_->Walk(
        context(sc),
        [&](const content::Info& info) -> base::Error {
          toPB(info, batch.add_info());
          // The hundredth entry triggers a send, so 250 entries leave as 100, 100 and, from the
          // flush after the walk, 50. A failed send is returned to Walk through this callback.
          return batch.info_size() >= 100 ? flush() : base::Error();
        },
        listOf(req->filters()));
    // Sends the remainder only after a walk that succeeded; otherwise the walk's own error is the
    // answer.
    if (!err) err = flush();
    return toStatus(err);
  }

  grpc::Status Delete(grpc::ServerContext* sc, const pb::DeleteContentRequest* req,
                      google::protobuf::Empty*) override {
    return toStatus(store_->Delete(context(sc), req->digest()));
  }

  grpc::Status Read(grpc::ServerContext* sc, const pb::ReadContentRequest* req,
                    grpc::ServerWriter<pb::ReadContentResponse>* w) override {
    auto ctx = context(sc);
    // Info comes first because the blob's size is needed both for the reader's descriptor and for
    // the range checks below.
    auto info = store_->Info(ctx, req->digest());
    if (!info.ok()) return toStatus(info.error());
    auto r = store_->ReaderAt(ctx, {info->Size, req->digest()});
    if (!r.ok()) return toStatus(r.error());
    int64_t off = req->offset();
    // An offset equal to the size is allowed: the loop then never runs and the answer is an empty
    // stream with OK.
    if (off < 0 || off > info->Size) {
      return toStatus(base::Wrap(ErrInvalidArgument, base::Sprintf("offset %d is outside the blob of %d bytes", off,
                                                                   info->Size)));
    }
    // A size of zero or less asks for everything from the offset on. A longer request is cut at
    // the blob's end: offset 8 and size 5 in a blob of 10 bytes give end 10, so 2 bytes are sent.
    int64_t end = req->size() > 0 ? std::min(info->Size, off + req->size()) : info->Size;
    std::string buf;
    pb::ReadContentResponse msg;
    while (off < end) {
      if (sc->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      // The last piece is shorter: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
      buf.resize(static_cast<size_t>(std::min<int64_t>(kReadChunk, end - off)));
      auto n = (*r)->ReadAt(buf.data(), buf.size(), off);
      if (!n.ok()) return toStatus(n.error());
      // Without progress off would stay below end and the loop would never finish.
      if (*n == 0) break;
      msg.set_offset(off);
      msg.set_data(buf.data(), *n);
      if (!w->Write(msg)) return grpc::Status(grpc::StatusCode::CANCELLED, "read stream closed");
      // Advances by what was read, not by what was asked for, so after a short read the next piece
      // starts where this one stopped.
      off += static_cast<int64_t>(*n);
    }
    return grpc::Status::OK;
  }

  grpc::Status Status(grpc::ServerContext* sc, const pb::StatusRequest* req, pb::StatusResponse* res) override {
    auto st = store_->Status(context(sc), req->ref());
    if (!st.ok()) return toStatus(st.error());
    toPB(*st, res->mutable_status());
    return grpc::Status::OK;
  }

  grpc::Status ListStatuses(grpc::ServerContext* sc, const pb::ListStatusesRequest* req,
                            pb::ListStatusesResponse* res) override {
    auto sts = store_->ListStatuses(context(sc), listOf(req->filters()));
    if (!sts.ok()) return toStatus(sts.error());
    for (const auto& st : *sts) toPB(st, res->add_statuses());
    return grpc::Status::OK;
  }

  // One ingest: the first message names it and opens its writer; each message then asks for
  // its status, writes at the current offset (or at 0, starting over) or commits it.
  grpc::Status Write(grpc::ServerContext* sc,
                     grpc::ServerReaderWriter<pb::WriteContentResponse, pb::WriteContentRequest>* stream) override {
    auto ctx = context(sc);
    pb::WriteContentRequest req;
    // A client that closes the stream before its first message has started no ingest, so no writer
    // is opened.
    if (!stream->Read(&req)) return grpc::Status::OK;
    if (req.ref().empty()) return toStatus(base::Wrap(ErrInvalidArgument, "first message must have a reference"));
    const std::string ref = req.ref();
    int64_t total = req.total();
    std::string expected = req.expected();
    auto w = store_->Writer(ctx, {ref, {total, expected}});
    if (!w.ok()) return toStatus(w.error());
    for (;;) {
      // Later messages may leave the reference out, but one that is given must match, since the
      // writer stays bound to the first.
      if (!req.ref().empty() && req.ref() != ref) {
        return toStatus(base::Wrap(ErrInvalidArgument, base::Sprintf("reference changed from %q to %q", ref, req.ref())));
      }
      // Total and expected digest stick: a later message replaces them only with a value of its
      // own. If the first announces 3 MiB and the commit's total is 0, the commit still uses 3
      // MiB.
      if (req.total() > 0) total = req.total();
      if (!req.expected().empty()) expected = req.expected();
      // Fetched anew for each message, so the offset checks below see what earlier messages wrote.
      auto st = (*w)->Status();
      if (!st.ok()) return toStatus(st.error());
      pb::WriteContentResponse res;
      res.set_action(req.action());
      switch (req.action()) {
        case pb::STAT:
          break;
        case pb::WRITE:
        // A commit shares the write path, so data in the commit message is written before the
        // ingest is closed.
        case pb::COMMIT: {
          // Going back discards what was written after the given offset. With 100 bytes held, a
          // message at offset 0 with 40 bytes truncates to 0, writes, and replies with offset 40.
          if (req.offset() < st->Offset) {
            if (auto err = (*w)->Truncate(req.offset())) return toStatus(err);
            st->Offset = req.offset();
          } else if (req.offset() > st->Offset) {
            // A write past the end would leave a gap, so it is refused before any data reaches the
            // writer.
            return toStatus(base::Wrap(ErrInvalidArgument, base::Sprintf("write at %d is past the ingest's %d bytes",
                                                                         req.offset(), st->Offset)));
          }
          if (!req.data().empty()) {
            if (auto err = (*w)->Write(req.data())) return toStatus(err);
            // st was read before the write, so its offset is moved by hand to make the reply count
            // the new bytes.
            st->Offset += static_cast<int64_t>(req.data().size());
          }
          if (req.action() == pb::COMMIT) {
            std::map<std::string, std::string> labels(req.labels().begin(), req.labels().end());
            if (auto err = (*w)->Commit(ctx, total, expected, labels)) return toStatus(err);
            res.set_digest((*w)->Digest());
          }
          break;
        }
        default:
          return toStatus(base::Wrap(ErrInvalidArgument, base::Sprintf("unknown write action %d", req.action())));
      }
      setTime(res.mutable_started_at(), st->StartedAt);
      setTime(res.mutable_updated_at(), base::Now());
      res.set_offset(st->Offset);
      res.set_total(total);
      // Fills in the digest for the actions that did not set it above.
      if (res.digest().empty()) res.set_digest((*w)->Digest());
      if (!stream->Write(res)) return grpc::Status(grpc::StatusCode::CANCELLED, "write stream closed");
      // The commit's reply goes out first, then the call ends; nothing more is read from the
      // stream.
      if (req.action() == pb::COMMIT) return grpc::Status::OK;
      if (!stream->Read(&req)) return grpc::Status::OK;  // the engine left the ingest for a resume
    }
  }

  grpc::Status Abort(grpc::ServerContext* sc, const pb::AbortRequest* req, google::protobuf::Empty*) override {
    return toStatus(store_->Abort(context(sc), req->ref()));
  }

 private:
  // Builds the context that choose later reads. It starts from the background context and adds
  // only the headers, which is why Read asks sc itself about cancellation. Keys and values are
  // copied by length because gRPC's string references need not end in a NUL, and a repeated header
  // gathers its values under one key.
  static base::Context context(grpc::ServerContext* sc) {
    Metadata md;
    for (const auto& [k, v] : sc->client_metadata()) md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
    return WithIncomingMetadata(base::Context::Background(), std::move(md));
  }

  std::shared_ptr<Store> store_;
};

std::shared_ptr<contentService> NewContentService(std::shared_ptr<Store> store) {
  return std::make_shared<contentService>(std::move(store));
}

// The service descriptor is reached through the file that declares InfoRequest, where it is looked
// up by its short name, without the package.
void attachable::Register(Server& server) { server.RegisterService(service_.get(), pb::InfoRequest::descriptor()->file()->FindServiceByName("Content")); }

// Puts one service in front of the routing store, so the service itself needs no knowledge of how
// many stores there are.
std::shared_ptr<Attachable> NewAttachable(std::map<std::string, std::shared_ptr<Store>> stores) {
  return std::make_shared<attachable>(
      NewContentService(std::make_shared<attachableContentStore>(std::move(stores))));
}

// Absent metadata, a missing header and an unknown identifier fail separately: the first two as
// invalid argument, the last as not found. The identifier must equal a map key exactly.
base::Result<std::shared_ptr<Store>> attachableContentStore::choose(const base::Context& ctx) const {
  const Metadata* md = IncomingMetadata(ctx);
  if (!md) return base::Wrap(ErrInvalidArgument, "request lacks metadata");
  auto values = md->find(kStoreIDHeader);
  if (values == md->end() || values->second.empty()) {
    return base::Wrap(ErrInvalidArgument, base::Sprintf("request lacks metadata %q", kStoreIDHeader));
  }
  // Only the first value counts; further ones are ignored, even if they name other stores.
  const std::string& id = values->second.front();
  auto it = stores_.find(id);
  if (it == stores_.end()) return base::Wrap(ErrNotFound, "unknown store " + id);
  return it->second;
}

// The pattern of all the operations below: choose a store from the context, return its error if
// there is none, else pass the same context and arguments on.
base::Result<Info> attachableContentStore::Info(const base::Context& ctx, const std::string& dgst) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->Info(ctx, dgst);
}

base::Result<Info> attachableContentStore::Update(const base::Context& ctx, const content::Info& info,
                                                  const std::vector<std::string>& fieldpaths) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->Update(ctx, info, fieldpaths);
}

base::Error attachableContentStore::Walk(const base::Context& ctx, const WalkFunc& fn,
                                         const std::vector<std::string>& filters) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->Walk(ctx, fn, filters);
}

base::Error attachableContentStore::Delete(const base::Context& ctx, const std::string& dgst) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->Delete(ctx, dgst);
}

base::Result<std::vector<Status>> attachableContentStore::ListStatuses(const base::Context& ctx,
                                                                       const std::vector<std::string>& filters) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->ListStatuses(ctx, filters);
}

base::Result<Status> attachableContentStore::Status(const base::Context& ctx, const std::string& ref) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->Status(ctx, ref);
}

base::Error attachableContentStore::Abort(const base::Context& ctx, const std::string& ref) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->Abort(ctx, ref);
}

// The choice is made once, when the writer is opened. Later calls on the writer go straight to it
// without another look at the header.
base::Result<std::unique_ptr<Writer>> attachableContentStore::Writer(const base::Context& ctx, const WriterOpts& opts) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->Writer(ctx, opts);
}

// As with Writer, reads on the returned reader do not pass through choose again.
base::Result<std::unique_ptr<ReaderAt>> attachableContentStore::ReaderAt(const base::Context& ctx,
                                                                         const Descriptor& desc) {
  auto s = choose(ctx);
  if (!s.ok()) return s.error();
  return (*s)->ReaderAt(ctx, desc);
}

}  // namespace norvak::buildengine::session::contentstore
