/*
 * Converts build progress between status responses and plain records. NewSolveStatus copies the
 * short fields but lets log data, warning text and nested messages point into the response, which
 * the status holds through its source pointer. Marshal goes the other way and deep-copies those
 * views, so the messages it returns stand on their own. It also consumes the record when logs are
 * split, so a caller that needs the logs afterwards must keep them elsewhere.
 */
#include "buildengine/client/solvestatus.h"

namespace norvak::buildengine::client {

namespace {

// The limit is compared after a log is added, so the log that crosses 1,048,576 bytes still goes
// into the current response, which can therefore be larger than this.
constexpr size_t kLogSplit = 1 << 20;

base::Time fromPB(const google::protobuf::Timestamp& ts) {
  return base::FromUnixNano(ts.seconds() * 1'000'000'000 + ts.nanos());
}

void toPB(base::Time t, google::protobuf::Timestamp* out) {
  const int64_t ns = base::UnixNano(t);
  int64_t secs = ns / 1'000'000'000, nanos = ns % 1'000'000'000;
  // Division truncates toward zero, but a Timestamp wants nanos from 0 to 999,999,999 even before
  // the epoch. For -1 ns the division gives 0 s and -1 ns, which becomes -1 s and 999,999,999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  out->set_seconds(secs);
  out->set_nanos(static_cast<int32_t>(nanos));
}

}  // namespace

size_t emptyLogVertexSize() {
  static const size_t size = controlpb::VertexLog().ByteSizeLong();
  return size;
}

std::optional<base::Time> timestampFromPB(const google::protobuf::Timestamp* ts) {
  if (!ts) return std::nullopt;
  return fromPB(*ts);
}

// An empty time leaves the message untouched. A caller that got it from a mutable_ accessor has
// already made the field present and has to clear it again.
void timestampToPB(const std::optional<base::Time>& t, google::protobuf::Timestamp* out) {
  if (t) toPB(*t, out);
}

namespace {
// The records of one list in one allocation: each pointer shares the block.
template <typename T>
struct block {
  // The vector gets its full size here and must not grow later, since the pointers handed out by
  // at() refer to its elements.
  std::shared_ptr<std::vector<T>> items;
  explicit block(int n) : items(std::make_shared<std::vector<T>>(static_cast<size_t>(n))) {}
  // The aliasing constructor points at one element but shares ownership of the whole vector, so a
  // single surviving record keeps all records of its list in memory.
  std::shared_ptr<T> at(int i) { return std::shared_ptr<T>(items, &(*items)[static_cast<size_t>(i)]); }
};
}  // namespace

// The response must not be null, as it is dereferenced at once.
SolveStatus NewSolveStatus(std::shared_ptr<const controlpb::StatusResponse> resp) {
  SolveStatus s;
  const controlpb::StatusResponse& r = *resp;
  block<Vertex> vertexes(r.vertexes_size());
  block<VertexStatus> statuses(r.statuses_size());
  block<VertexLog> logs(r.logs_size());
  block<VertexWarning> warnings(r.warnings_size());
  s.Vertexes.reserve(r.vertexes_size());
  s.Statuses.reserve(r.statuses_size());
  s.Logs.reserve(r.logs_size());
  s.Warnings.reserve(r.warnings_size());
  int i = 0;
  for (const auto& v : r.vertexes()) {
    auto out = vertexes.at(i++);
    out->Digest = v.digest();
    out->Inputs.assign(v.inputs().begin(), v.inputs().end());
    out->Name = v.name();
    // Reading an unset submessage yields a default one, which would look like the epoch; the has_
    // check keeps "not started" apart from that.
    out->Started = timestampFromPB(v.has_started() ? &v.started() : nullptr);
    out->Completed = timestampFromPB(v.has_completed() ? &v.completed() : nullptr);
    out->Cached = v.cached();
    out->Error = v.error();
    out->ProgressGroup = v.has_progressgroup() ? &v.progressgroup() : nullptr;
    s.Vertexes.push_back(std::move(out));
  }
  i = 0;
  for (const auto& v : r.statuses()) {
    auto out = statuses.at(i++);
    out->ID = v.id();
    out->Vertex = v.vertex();
    out->Name = v.name();
    out->Total = v.total();
    out->Current = v.current();
    // Always set: a missing time reads as the epoch.
    out->Timestamp = fromPB(v.timestamp());
    out->Started = timestampFromPB(v.has_started() ? &v.started() : nullptr);
    out->Completed = timestampFromPB(v.has_completed() ? &v.completed() : nullptr);
    s.Statuses.push_back(std::move(out));
  }
  i = 0;
  for (const auto& v : r.logs()) {
    auto out = logs.at(i++);
    out->Vertex = v.vertex();
    out->Stream = v.stream();
    // This is a view, not a copy: the record owns only its block, so the bytes stay valid through
    // the status's source.
    out->Data = v.msg();
    out->Timestamp = fromPB(v.timestamp());
    s.Logs.push_back(std::move(out));
  }
  i = 0;
  for (const auto& v : r.warnings()) {
    auto out = warnings.at(i++);
    out->Vertex = v.vertex();
    out->Level = v.level();
    out->Short = v.short_();
    for (const auto& d : v.detail()) out->Detail.emplace_back(d);
    out->URL = v.url();
    out->SourceInfo = v.has_info() ? &v.info() : nullptr;
    for (const auto& rg : v.ranges()) out->Range.push_back(&rg);
    s.Warnings.push_back(std::move(out));
  }
  // Moving the shared pointer leaves the message where it is, so the views taken above stay valid.
  s.source = std::move(resp);
  return s;
}

std::vector<controlpb::StatusResponse> SolveStatus::Marshal() {
  std::vector<controlpb::StatusResponse> out;
  // The sum runs across all passes and is not reset. With three logs of 600 KiB it reaches
  // 1,228,800 at the second and splits there; the third makes 1,843,200 and splits again, so a
  // last response follows without logs.
  size_t logSize = 0;
  for (;;) {
    controlpb::StatusResponse& r = out.emplace_back();
    for (const auto& v : Vertexes) {
      auto* pv = r.add_vertexes();
      pv->set_digest(v->Digest);
      for (const auto& in : v->Inputs) pv->add_inputs(in);
      pv->set_name(v->Name);
      timestampToPB(v->Started, pv->mutable_started());
      // mutable_started() above created the field even for an empty time, and it would read back
      // as a start at the epoch.
      if (!v->Started) pv->clear_started();
      timestampToPB(v->Completed, pv->mutable_completed());
      if (!v->Completed) pv->clear_completed();
      pv->set_cached(v->Cached);
      pv->set_error(v->Error);
      if (v->ProgressGroup) *pv->mutable_progressgroup() = *v->ProgressGroup;
    }
    for (const auto& v : Statuses) {
      auto* pv = r.add_statuses();
      pv->set_id(v->ID);
      pv->set_vertex(v->Vertex);
      pv->set_name(v->Name);
      pv->set_total(v->Total);
      pv->set_current(v->Current);
      toPB(v->Timestamp, pv->mutable_timestamp());
      if (v->Started) toPB(*v->Started, pv->mutable_started());
      if (v->Completed) toPB(*v->Completed, pv->mutable_completed());
    }
    bool split = false;
    for (size_t i = 0; i < Logs.size(); ++i) {
      const auto& v = Logs[i];
      auto* pv = r.add_logs();
      pv->set_vertex(v->Vertex);
      pv->set_stream(v->Stream);
      pv->set_msg(std::string(v->Data));
      toPB(v->Timestamp, pv->mutable_timestamp());
      logSize += v->Data.size() + emptyLogVertexSize();
      if (logSize > kLogSplit) {
        Vertexes.clear();
        Statuses.clear();
        // Log i has been written, so it goes too. Each split thus removes at least one log, which
        // is what ends the outer loop.
        Logs.erase(Logs.begin(), Logs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        split = true;
        break;
      }
    }
    for (const auto& v : Warnings) {
      auto* pv = r.add_warnings();
      pv->set_vertex(v->Vertex);
      pv->set_level(v->Level);
      pv->set_short_(std::string(v->Short));
      for (const auto& d : v->Detail) pv->add_detail(std::string(d));
      pv->set_url(v->URL);
      if (v->SourceInfo) *pv->mutable_info() = *v->SourceInfo;
      for (const auto* rg : v->Range) *pv->add_ranges() = *rg;
    }
    if (!split) return out;
  }
}

}  // namespace norvak::buildengine::client
