/*
 * Builds the status records of steps and passes them through decorating writers. Wrap reports a
 * step as a started and a completed vertex under one digest and gives its function a subLogger,
 * whose logs and statuses carry that digest too. The writers made by WithPrefix and ResetTime
 * change a record and hand it to the writer they wrap, so they can be chained; the prefix writer
 * edits the record in place, while the time writer sends a shifted copy.
 */
#include "buildengine/util/engineutil/engineutil.h"
#include "buildplugin/util/progress/progress.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildplugin::util::progress {

Logger LoggerOf(Writer& w) {
  return [&w](StatusPtr st) { w.Write(std::move(st)); };
}

namespace {

StatusPtr withVertex(client::Vertex v) {
  auto st = std::make_shared<client::SolveStatus>();
  st->Vertexes.push_back(std::make_shared<client::Vertex>(std::move(v)));
  return st;
}

StatusPtr withStatus(std::shared_ptr<client::VertexStatus> s) {
  auto st = std::make_shared<client::SolveStatus>();
  st->Statuses.push_back(std::move(s));
  return st;
}

// Lives for one Wrap call: logger_ refers to the caller's Logger, so a step's function must not
// hold on to its SubLogger.
class subLogger final : public SubLogger {
 public:
  subLogger(std::string dgst, const Logger& logger) : dgst_(std::move(dgst)), logger_(logger) {}

  void Log(int64_t stream, std::string_view data) override {
    // The record's log data is a view: the response it points into carries the bytes.
    auto resp = std::make_shared<client::controlpb::StatusResponse>();
    auto* l = resp->add_logs();
    l->set_vertex(dgst_);
    l->set_stream(stream);
    l->set_msg(std::string(data));
    client::timestampToPB(base::Now(), l->mutable_timestamp());
    logger_(std::make_shared<client::SolveStatus>(client::NewSolveStatus(std::move(resp))));
  }

  void SetStatus(std::shared_ptr<client::VertexStatus> st) override {
    st->Vertex = dgst_;
    logger_(withStatus(std::move(st)));
  }

  // Each report is a record of its own, because the receiver may edit what it was given. The error
  // of fn goes back to the caller and leaves no trace in the completed status.
  base::Error Wrap(const std::string& name, const std::function<base::Error()>& fn) override {
    const base::Time started = base::Now();
    auto begin = std::make_shared<client::VertexStatus>();
    begin->ID = name;
    begin->Vertex = dgst_;
    begin->Timestamp = started;
    begin->Started = started;
    logger_(withStatus(begin));
    base::Error err = fn();
    auto end = std::make_shared<client::VertexStatus>();
    end->ID = name;
    end->Vertex = dgst_;
    end->Started = started;
    end->Timestamp = base::Now();
    end->Completed = end->Timestamp;
    logger_(withStatus(end));
    return err;
  }

 private:
  std::string dgst_;
  const Logger& logger_;
};

}  // namespace

base::Error Wrap(const std::string& name, const Logger& l, const std::function<base::Error(SubLogger&)>& fn) {
  // The digest comes from a fresh ID and not from the name, so two steps of the same name stay
  // apart.
  const std::string dgst = protosupport::DigestOf(buildengine::util::engineutil::NewID());
  const base::Time started = base::Now();
  l(withVertex({.Digest = dgst, .Name = name, .Started = started}));
  subLogger sl(dgst, l);
  base::Error err = fn(sl);
  // Name and start are sent again with the same digest, so this record describes the whole step by
  // itself.
  l(withVertex({.Digest = dgst, .Name = name, .Started = started, .Completed = base::Now(),
                .Error = err ? err.Message() : std::string()}));
  return err;
}

namespace {

std::string addPrefix(std::string_view pfx, std::string_view name) {
  if (name.starts_with("[")) return "[" + std::string(pfx) + " " + std::string(name.substr(1));
  return "[" + std::string(pfx) + "] " + std::string(name);
}

// Forwards everything but Write, which stays pure and has to come from the derived writer.
class passThrough : public Writer {
 public:
  explicit passThrough(WriterPtr w) : w_(std::move(w)) {}
  void ClearLogSource(LogSource src) override { w_->ClearLogSource(src); }
  bool ValidateLogSource(const std::string& dgst, LogSource src) override { return w_->ValidateLogSource(dgst, src); }
  void WriteBuildRef(const std::string& target, const std::string& ref) override { w_->WriteBuildRef(target, ref); }

 protected:
  WriterPtr w_;
};

// The renamed progress groups live beside the response the record's other views point into.
struct renamedGroups {
  std::shared_ptr<const client::controlpb::StatusResponse> original;
  std::vector<std::unique_ptr<::pb::ProgressGroup>> groups;
  client::controlpb::StatusResponse empty;
};

class prefixed final : public passThrough {
 public:
  prefixed(WriterPtr w, std::string pfx, bool force) : passThrough(std::move(w)), pfx_(std::move(pfx)), force_(force) {}

  void Write(StatusPtr st) override {
    if (force_) {
      std::shared_ptr<renamedGroups> owned;
      for (auto& v : st->Vertexes) {
        v->Name = addPrefix(pfx_, v->Name);
        if (!v->ProgressGroup) continue;
        // Made for the first group met; a record without groups keeps its source untouched.
        if (!owned) {
          owned = std::make_shared<renamedGroups>();
          owned->original = st->source;
        }
        // The response is const and may be shared, so the new name goes on a copy of the group.
        auto g = std::make_unique<::pb::ProgressGroup>(*v->ProgressGroup);
        g->set_name(addPrefix(pfx_, g->name()));
        v->ProgressGroup = g.get();
        owned->groups.push_back(std::move(g));
      }
      if (owned) {
        const auto* view = owned->original ? owned->original.get() : &owned->empty;
        // The pointer shows the old response, or the empty one if there was none, but owns the
        // renamed groups too, so v->ProgressGroup stays valid while the record's source is held.
        st->source = std::shared_ptr<const client::controlpb::StatusResponse>(owned, view);
      }
    }
    w_->Write(std::move(st));
  }

 private:
  std::string pfx_;
  bool force_;
};

class pw final : public passThrough {
 public:
  explicit pw(WriterPtr w) : passThrough(std::move(w)), tm_(base::Now()) {}

  void Write(StatusPtr st) override {
    // The first record with a started vertex fixes the shift for good, and its last such vertex
    // decides. With tm_ at 12:00 and a start of 07:00, diff_ is -5h; subtracting it moves 07:00 to
    // 12:00 and a completion at 07:00:03 to 12:00:03.
    if (!diff_) {
      for (const auto& v : st->Vertexes) {
        if (v->Started) diff_ = *v->Started - tm_;
      }
    }
    if (!diff_) {
      w_->Write(std::move(st));
      return;
    }
    const base::Duration d = *diff_;
    auto shift = [d](std::optional<base::Time>& t) {
      if (t) *t = *t - d;
    };
    auto out = std::make_shared<client::SolveStatus>();
    out->source = st->source;
    for (const auto& v : st->Vertexes) {
      // The shift is made on copies, so whoever else holds the received record sees its times
      // unchanged.
      auto c = std::make_shared<client::Vertex>(*v);
      shift(c->Started);
      shift(c->Completed);
      out->Vertexes.push_back(std::move(c));
    }
    for (const auto& s : st->Statuses) {
      auto c = std::make_shared<client::VertexStatus>(*s);
      shift(c->Started);
      shift(c->Completed);
      c->Timestamp = c->Timestamp - d;
      out->Statuses.push_back(std::move(c));
    }
    for (const auto& l : st->Logs) {
      auto c = std::make_shared<client::VertexLog>(*l);
      c->Timestamp = c->Timestamp - d;
      out->Logs.push_back(std::move(c));
    }
    out->Warnings = st->Warnings;
    w_->Write(std::move(out));
  }

 private:
  base::Time tm_;
  std::optional<base::Duration> diff_;
};

}  // namespace

WriterPtr WithPrefix(WriterPtr w, std::string pfx, bool force) {
  return std::make_shared<prefixed>(std::move(w), std::move(pfx), force);
}

WriterPtr ResetTime(WriterPtr w) { return std::make_shared<pw>(std::move(w)); }

}  // namespace norvak::buildplugin::util::progress
