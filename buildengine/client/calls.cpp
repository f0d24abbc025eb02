// The control calls that read and tend a node: its version, workers and cache, and pruning.
#include <algorithm>

#include <grpcpp/grpcpp.h>

#include "buildengine/client/client.h"
#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"

namespace norvak::buildengine::client {

using util::grpccall::callContext;

namespace v1 = tavro::craftmill::v1;
namespace grpcerrors = util::grpcerrors;

namespace {

// What a call on a closed client fails with.
const base::Error ErrClientClosed = base::Error::New("grpc: the client connection is closing");

// Joins both parts into one count of nanoseconds: 2 seconds and 5 nanos become 2,000,000,005.
base::Time fromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::FromUnixNano(ts.seconds() * 1'000'000'000 + ts.nanos());
}

CraftmillVersion fromPB(const v1::types::CraftmillVersion& v) { return {v.package(), v.version(), v.revision()}; }

UsageInfo fromPB(const v1::UsageRecord& r) {
  UsageInfo u;
  u.ID = r.id();
  u.Mutable = r.mutable_();
  u.InUse = r.inuse();
  u.Size = r.size();
  // A record without a creation time reads as the start of the epoch.
  u.CreatedAt = r.has_createdat() ? fromTimestamp(r.createdat()) : base::FromUnixNano(0);
  // Left at its default when the node sent none, so a record that was never used differs from one
  // used at the epoch.
  if (r.has_lastusedat()) u.LastUsedAt = fromTimestamp(r.lastusedat());
  u.UsageCount = r.usagecount();
  u.Parents.assign(r.parents().begin(), r.parents().end());
  u.Description = r.description();
  u.RecordType = r.recordtype();
  u.Shared = r.shared();
  return u;
}

PruneInfo fromPB(const v1::types::GCPolicy& p) {
  PruneInfo i;
  i.All = p.all();
  i.Filter.assign(p.filters().begin(), p.filters().end());
  // The raw count is taken without conversion, and Prune sends it back the same way through
  // count(). The two must stay in step.
  i.KeepDuration = base::Duration(p.keepduration());
  i.ReservedSpace = p.reservedspace();
  i.MaxUsedSpace = p.maxusedspace();
  i.MinFreeSpace = p.minfreespace();
  return i;
}

WorkerInfo fromPB(const v1::types::WorkerRecord& w) {
  WorkerInfo out;
  out.ID = w.id();
  out.Labels.insert(w.labels().begin(), w.labels().end());
  for (const auto& p : w.platforms()) {
    out.Platforms.push_back({p.architecture(), p.os(), p.osversion(), {p.osfeatures().begin(), p.osfeatures().end()},
                             p.variant()});
  }
  for (const auto& g : w.gcpolicy()) out.GCPolicy.push_back(fromPB(g));
  out.CraftmillVersion = fromPB(w.craftmillversion());  // empty strings without one
  for (const auto& d : w.cdidevices()) {
    out.CDIDevices.push_back({d.name(), d.autoallow(), {d.annotations().begin(), d.annotations().end()}, d.ondemand()});
  }
  return out;
}

}  // namespace

std::shared_ptr<const Filter> WithFilter(std::vector<std::string> f) { return std::make_shared<Filter>(std::move(f)); }

namespace {
// Touches one flag only, so it combines with keepOpt in either order.
class pruneAll : public PruneOption {
 public:
  void SetPruneOption(PruneInfo& info) const override { info.All = true; }
};
// Writes all four limits at once. Of two such options in one list the later therefore decides
// every limit, even where it holds a zero.
class keepOpt : public PruneOption {
 public:
  keepOpt(base::Duration keep, int64_t reserved, int64_t maxUsed, int64_t minFree)
      : keep_(keep), reserved_(reserved), maxUsed_(maxUsed), minFree_(minFree) {}
  void SetPruneOption(PruneInfo& info) const override {
    info.KeepDuration = keep_;
    info.ReservedSpace = reserved_;
    info.MaxUsedSpace = maxUsed_;
    info.MinFreeSpace = minFree_;
  }

 private:
  base::Duration keep_;
  int64_t reserved_, maxUsed_, minFree_;
};
}  // namespace

std::shared_ptr<const PruneOption> PruneAll() { return std::make_shared<pruneAll>(); }
std::shared_ptr<const PruneOption> WithKeepOpt(base::Duration keep, int64_t reserved, int64_t maxUsed,
                                               int64_t minFree) {
  return std::make_shared<keepOpt>(keep, reserved, maxUsed, minFree);
}

base::Result<Info> Client::Info(const base::Context& ctx) const {
  // The copied pointer keeps the control client alive until this call returns. Close resets the
  // member, and the null check turns that into an ordinary error.
  auto cc = control_;
  if (!cc) return base::Wrap(ErrClientClosed, "failed to call info");
  v1::InfoResponse res;
  callContext call(ctx);
  if (auto err = grpcerrors::UnaryClientInterceptor([&] { return cc->Info(call.get(), v1::InfoRequest(), &res); })) {
    // Wait reads the gRPC status code from this error, so wrapping must keep the cause within
    // reach.
    return base::Wrap(err, "failed to call info");
  }
  // Qualified, because inside the class the bare name Info means this method and not the struct.
  client::Info out;
  out.CraftmillVersion = fromPB(res.craftmillversion());
  return out;
}

base::Result<std::vector<WorkerInfo>> Client::ListWorkers(const base::Context& ctx,
                                                          const ListWorkersOptions& opts) const {
  ListWorkersInfo info;
  // Options write to one struct in the order given, so a later one sees, and may overwrite, what
  // an earlier one set.
  for (const auto& o : opts) o->SetListWorkersOption(info);
  auto cc = control_;
  if (!cc) return base::Wrap(ErrClientClosed, "failed to list workers");
  v1::ListWorkersRequest req;
  for (const auto& f : info.Filter) req.add_filter(f);
  v1::ListWorkersResponse res;
  callContext call(ctx);
  if (auto err = grpcerrors::UnaryClientInterceptor([&] { return cc->ListWorkers(call.get(), req, &res); })) {
    return base::Wrap(err, "failed to list workers");
  }
  std::vector<WorkerInfo> out;
  out.reserve(res.record_size());
  for (const auto& w : res.record()) out.push_back(fromPB(w));
  return out;
}

base::Result<std::vector<UsageInfo>> Client::DiskUsage(const base::Context& ctx, const DiskUsageOptions& opts) const {
  DiskUsageInfo info;
  for (const auto& o : opts) o->SetDiskUsageOption(info);
  auto cc = control_;
  if (!cc) return base::Wrap(ErrClientClosed, "failed to call diskusage");
  v1::DiskUsageRequest req;
  for (const auto& f : info.Filter) req.add_filter(f);
  v1::DiskUsageResponse res;
  callContext call(ctx);
  if (auto err = grpcerrors::UnaryClientInterceptor([&] { return cc->DiskUsage(call.get(), req, &res); })) {
    return base::Wrap(err, "failed to call diskusage");
  }
  std::vector<UsageInfo> out;
  out.reserve(res.record_size());
  for (const auto& r : res.record()) out.push_back(fromPB(r));
  // Largest first, with equal sizes ordered by descending ID so that the result does not depend on
  // the order the node sent. Records a, b and c of sizes 5, 9 and 5 come out as b, c, a.
  std::sort(out.begin(), out.end(), [](const UsageInfo& a, const UsageInfo& b) {
    if (a.Size != b.Size) return a.Size > b.Size;
    return a.ID > b.ID;
  });
  return out;
}

// Sends the merged options as one request, then passes each record the node streams back to ch as
// it arrives. The return value is the stream's final status, or the send's error if ch stops
// taking records. A null ch means the caller wants only the outcome. The channel is not closed
// here, so its owner has to do that after the return.
base::Error Client::Prune(const base::Context& ctx, base::Channel<UsageInfo>* ch, const PruneOptions& opts) const {
  PruneInfo info;
  for (const auto& o : opts) o->SetPruneOption(info);
  auto cc = control_;
  if (!cc) return base::Wrap(ErrClientClosed, "failed to call prune");
  v1::PruneRequest req;
  for (const auto& f : info.Filter) req.add_filter(f);
  if (info.All) req.set_all(true);
  req.set_keepduration(info.KeepDuration.count());
  req.set_reservedspace(info.ReservedSpace);
  req.set_maxusedspace(info.MaxUsedSpace);
  req.set_minfreespace(info.MinFreeSpace);
  callContext call(ctx);
  // The stream is opened with the request sent and the sending side closed; a failure of any of
  // that, as of reading, comes with the stream's end.
  std::unique_ptr<grpc::ClientReaderInterface<v1::UsageRecord>> stream;
  // The lambda stores the reader in the outer variable, since the wrapper hands back only an
  // error. Past this block, stream is not null.
  if (auto err = grpcerrors::StreamClientInterceptor(ctx, [&]() -> base::Error {
        stream = cc->Prune(call.get(), req);
        return stream ? base::Error() : base::Error::New("prune stream not opened");
      })) {
    return base::Wrap(err, "failed to call prune");
  }
  v1::UsageRecord r;
  // Read returns false both at a normal end and on a broken stream; only the status from Finish
  // tells the two apart.
  while (stream->Read(&r)) {
    // Records are still read off when nobody wants them, because the final status comes after the
    // last one.
    if (!ch) continue;
    if (auto err = ch->Send(fromPB(r), ctx)) {
      // Cancelling first lets Finish return without waiting for the node to complete the prune and
      // send its remaining records.
      call.get()->TryCancel();
      (void)stream->Finish();  // the call was ended here; the reason is the send's
      return err;
    }
  }
  return grpcerrors::FromStatus(stream->Finish());
}

}  // namespace norvak::buildengine::client
