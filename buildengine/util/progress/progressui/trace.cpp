/*
 * Folds a stream of solve status records into one vertex per step or progress group, and turns
 * these into the lines a display draws. trace::update takes vertex records first, because
 * statuses, warnings and logs find their step through byDigest, and an unknown digest is dropped.
 * makeDisplayInfo then shifts the recorded times by localTimeDiff to the local clock and builds
 * the jobs, which stay cached in the vertex until an update clears jobCached. Nothing here locks,
 * so calls on one trace must not overlap.
 */
#include "buildengine/util/progress/progressui/trace.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace norvak::buildengine::util::progress::progressui {

namespace {
double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

// The bucket starts full, so the first call passes. With every_ at 100 ms, calls at 0, 50 and 100
// ms find 1, 0.5 and 1 tokens and give true, false, true. A refused call still keeps the fraction
// it earned, and the cap of 1 prevents bursts after a pause.
bool limiter::Allow() {
  Time now = base::Now();
  if (last_) tokens_ = std::min(1.0, tokens_ + seconds(now - *last_) / seconds(every_));
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// Intervals without a start are dropped, the rest sorted by start and joined where they overlap or
// touch: 1-3, 2-5 and 7-8 become 1-5 and 7-8. An open interval is always the last one returned.
std::vector<interval> mergeIntervals(std::vector<interval> in) {
  std::erase_if(in, [](const interval& i) { return !i.start; });
  if (in.empty()) return {};
  std::sort(in.begin(), in.end(), [](const interval& a, const interval& b) { return *a.start < *b.start; });
  std::vector<interval> out;
  interval cur = in[0];
  for (size_t i = 1; i < in.size(); ++i) {
    const interval& next = in[i];
    // An open interval covers everything that starts after it, so the remaining ones add nothing.
    if (!cur.stop) {
      out.push_back(cur);
      return out;
    }
    if (*cur.stop < *next.start) {
      out.push_back(cur);
      cur = next;
    } else if (!next.stop) {
      out.push_back({cur.start, std::nullopt});
      return out;
    } else {
      cur.stop = std::max(*cur.stop, *next.stop);
    }
  }
  out.push_back(cur);
  return out;
}

// A missing start counts as zero, and an open interval is measured up to now, so a running step's
// timer grows with each call.
base::Duration duration(const interval& i) {
  if (!i.start) return {};
  if (!i.stop) return base::Now() - *i.start;
  return *i.stop - *i.start;
}

std::string logTime(base::Duration d) {
  double s = seconds(d);
  if (s < 10) return fmt::format("{:.3f}", s);
  if (s < 100) return fmt::format("{:.2f}", s);
  return fmt::format("{:.1f}", s);
}

std::string byteSize(int64_t n) {
  if (n < 1000 && n > -1000) return fmt::format("{}B", n);
  static const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(n);
  int u = -1;
  // The loop runs at least once here, so u is a valid index by the end: 1536000 is divided twice,
  // leaving 1.536 and u at 1, which prints as "1.54MB". The bound on u keeps it at the last unit.
  while ((v >= 1000 || v <= -1000) && u < 5) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.2f}{}", v, units[u]);
}

// The pieces are views into data and must not outlive it. "a\nb" gives a and b with false; "a\n"
// gives only a, with true.
std::pair<std::vector<std::string_view>, bool> split(std::string_view data) {
  std::vector<std::string_view> pieces;
  if (data.empty()) return {pieces, false};
  size_t from = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') {
      pieces.push_back(data.substr(from, i - from));
      from = i + 1;
    }
  }
  bool ended = data.back() == '\n';
  if (!ended) pieces.push_back(data.substr(from));
  return {pieces, ended};
}

termSettings& settings() {
  // Built on the first call from the environment and never destroyed, so it stays usable while
  // other static objects are torn down at exit.
  static termSettings* s = new termSettings(readTermSettings([](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }));
  return *s;
}

int& termHeight() {
  // The settings are read only on the first call; after that the displays assign the height
  // through the returned reference.
  static int h = settings().termHeightInitial;
  return h;
}

void vertex::update(int n) {
  if (count == 0) lastBlockTime = base::Now();
  count += n;
}

// The vertex lives in owned_ as long as the trace. Each is allocated on its own, so the raw
// pointers kept in vertexes, byDigest and groups survive the growth of owned_.
vertex* trace::newVertex(int termWidth) {
  owned_.push_back(std::make_unique<vertex>());
  vertex* v = owned_.back().get();
  // A terminal with no room beside the pad gets no log window.
  if (modeConsole && termWidth - 10 > 0) v->term = newScreen(termHeight(), termWidth - 10);
  return v;
}

void trace::triggerVertexEvent(const vtxRecord& v, vertex* t) {
  if (!v.Started) return;
  vtxRecord old = t->prev.value_or(vtxRecord{});
  // A record with Completed counts as a change even when it repeats the previous one.
  bool changed = v.Digest != old.Digest || v.Name != old.Name || v.Started != old.Started || v.Completed.has_value() ||
                 v.Cached != old.Cached || v.Error != old.Error;
  if (changed) {
    t->update(1);
    updates.insert(v.Digest);
  }
  t->prev = v;
}

// Recomputes the group's single vertex from its members. It is cached only if every member is,
// takes the first error found in digest order, and keeps an error from an earlier refresh because
// copy starts from the current record.
std::tuple<bool, bool, bool> trace::refreshGroup(vertexGroup& g) {
  vertex* gv = g.vtx;
  vtxRecord copy = gv->Vertex;
  copy.Cached = true;
  bool wasStarted = gv->isStarted();
  bool wasHidden = gv->hidden;
  bool changed = false, newlyStarted = false;
  for (const auto& [dgst, m] : g.subVtxs) {
    if (m.Started) {
      interval iv{m.Started, m.Completed};
      // The start time is the key, so a member's completion replaces its earlier open interval
      // instead of adding a second one.
      auto it = gv->intervals.find(base::UnixNano(*m.Started));
      if (it == gv->intervals.end() || !(it->second == iv)) changed = true;
      if (!wasStarted) newlyStarted = true;
      gv->intervals[base::UnixNano(*m.Started)] = iv;
      // A started member that is not weak is enough to show the group; hidden is never set back to
      // true.
      if (!g.subWeak[dgst]) gv->hidden = false;
    }
    if (!m.Cached) copy.Cached = false;
    if (copy.Error.empty()) {
      copy.Error = m.Error;
    } else {
      gv->hidden = false;
    }
  }
  if (copy.Cached != gv->Vertex.Cached || copy.Error != gv->Vertex.Error) changed = true;
  gv->Vertex = copy;
  bool revealed = wasHidden && !gv->hidden;
  if (revealed) changed = true;
  std::vector<interval> all;
  for (const auto& [_, iv] : gv->intervals) all.push_back(iv);
  gv->mergedIntervals = mergeIntervals(std::move(all));
  return {changed, newlyStarted, revealed};
}

void trace::update(const client::SolveStatus& s, int termWidth) {
  // These point into map nodes, which stay put while groups gains entries.
  std::vector<vertexGroup*> groupsSeen;
  for (const auto& rec : s.Vertexes) {
    if (!startTime && rec->Started) startTime = rec->Started;
    vtxRecord v{rec->Digest, rec->Name, rec->Error, rec->Started, rec->Completed, rec->Cached, 0};
    if (rec->ProgressGroup != nullptr) {
      const auto& pg = *rec->ProgressGroup;
      auto it = groups.find(pg.id());
      if (it == groups.end()) {
        vertex* gv = newVertex(termWidth);
        gv->Vertex.Digest = pg.id();
        gv->Vertex.Name = pg.name();
        gv->hidden = true;
        it = groups.emplace(pg.id(), vertexGroup{gv, {}, pg.weak(), {}}).first;
        byDigest[pg.id()] = gv;
      }
      if (std::find(groupsSeen.begin(), groupsSeen.end(), &it->second) == groupsSeen.end()) {
        groupsSeen.push_back(&it->second);
      }
      it->second.subVtxs[v.Digest] = v;
      it->second.subWeak[v.Digest] = pg.weak();
      // Members share the group's vertex, so their statuses, warnings and logs land on the group's
      // line.
      byDigest[v.Digest] = it->second.vtx;
      continue;
    }
    auto found = byDigest.find(v.Digest);
    bool hadPrev = found != byDigest.end();
    vertex* t = hadPrev ? found->second : newVertex(termWidth);
    if (!hadPrev) byDigest[v.Digest] = t;
    bool prevStarted = hadPrev && t->isStarted();
    triggerVertexEvent(v, t);
    if (v.Started && !prevStarted) {
      // The gap between the local clock and the record's start is taken once, from the first start
      // seen. A step that began at 100 by the record and arrives at 103 locally gives 3, which is
      // later added to all displayed times.
      if (localTimeDiff == base::Duration{}) localTimeDiff = base::Now() - *v.Started;
      vertexes.push_back(t);
    }
    // A repeated first record must not reset a running step.
    if (!(hadPrev && prevStarted && !v.Started)) t->Vertex = v;
    if (v.Started) {
      t->intervals[base::UnixNano(*v.Started)] = interval{v.Started, v.Completed};
      std::vector<interval> all;
      for (const auto& [_, iv] : t->intervals) all.push_back(iv);
      t->mergedIntervals = mergeIntervals(std::move(all));
    }
    t->jobCached = false;
  }
  // Groups are refreshed after all records are in, so several members changing in one status count
  // as one update of the group.
  for (vertexGroup* g : groupsSeen) {
    auto [changed, newlyStarted, revealed] = refreshGroup(*g);
    if (newlyStarted && localTimeDiff == base::Duration{}) {
      // A newly started group has at least one started member, so the merged list is not empty.
      localTimeDiff = base::Now() - *g->vtx->mergedIntervals.front().start;
    }
    if (g->vtx->hidden) continue;
    if (revealed) vertexes.push_back(g->vtx);
    if (changed) {
      g->vtx->update(1);
      updates.insert(g->vtx->Vertex.Digest);
    }
    g->vtx->jobCached = false;
  }
  for (const auto& st : s.Statuses) {
    auto it = byDigest.find(st->Vertex);
    if (it == byDigest.end()) continue;
    vertex* t = it->second;
    t->jobCached = false;
    auto& entry = t->byID[st->ID];
    bool isNew = entry == nullptr;
    if (isNew) entry = std::make_shared<ownedStatus>();
    // The list shares its entry with byID, so the assignment below also updates what the list
    // shows. A status without a start time is kept in byID but not listed.
    if (st->Started && (isNew || !entry->Started)) t->statuses.push_back(entry);
    *entry = ownedStatus{st->ID, st->Total, st->Current, st->Timestamp, st->Started, st->Completed};
    t->statusUpdates.insert(st->ID);
    updates.insert(t->Vertex.Digest);
    t->update(1);
  }
  for (const auto& w : s.Warnings) {
    auto it = byDigest.find(w->Vertex);
    if (it == byDigest.end()) continue;
    it->second->warnings.emplace_back(w->Short);
    it->second->update(1);
  }
  for (const auto& l : s.Logs) {
    auto it = byDigest.find(l->Vertex);
    if (it == byDigest.end()) continue;
    vertex* t = it->second;
    t->jobCached = false;
    if (t->term) {
      if (t->term->Cols() != termWidth - 10 && termWidth - 10 > 0) {
        termHeight() = std::max(6, std::min(settings().termHeightInitial, t->term->Rows() - 7));
        t->term->Resize(termHeight(), termWidth - 10);
      }
      t->termBytes += static_cast<int64_t>(l->Data.size());
      t->term->Write(l->Data);
    }
    auto [pieces, ended] = split(l->Data);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // A chunk may end in the middle of a line. After "ab", the chunk "c\nd" extends the last
      // line to "abc" and opens a new one with "d", which stays open for the next chunk.
      if (i == 0 && t->logsPartial && !t->logs.empty()) {
        t->logs.back().append(pieces[i]);
        continue;
      }
      base::Duration since{};
      // Both times come from the records, so the difference needs no localTimeDiff.
      if (const interval* iv = t->mostRecentInterval(); iv && iv->start) since = l->Timestamp - *iv->start;
      t->logs.push_back(logTime(since) + " " + std::string(pieces[i]));
    }
    t->logsPartial = !ended;
    updates.insert(t->Vertex.Digest);
    t->update(1);
  }
}

void trace::printErrorLogs(Writer& out) const {
  for (const vertex* v : vertexes) {
    if (v->Vertex.Error.empty() || v->Vertex.Error.ends_with("context canceled")) continue;
    std::string block = "------\n > " + v->Vertex.Name + ":\n";
    for (const auto& l : v->logs) block += l + "\n";
    if (v->logsBuffer) {
      for (size_t i = 0; i < v->logsBuffer->slots.size(); ++i) {
        // Starts at pos and wraps round: with 10 slots and pos 3, the order is 3 to 9, then 0 to
        // 2.
        const auto& slot = v->logsBuffer->slots[(v->logsBuffer->pos + i) % v->logsBuffer->slots.size()];
        if (!slot.empty()) block += slot + "\n";
      }
    }
    block += "------\n";
    out.Write(block);
  }
}

namespace {
// A missing time stays missing, so an open interval is still open after the shift.
std::optional<Time> shift(const std::optional<Time>& t, base::Duration d) {
  if (!t) return std::nullopt;
  return *t + d;
}
}  // namespace

displayInfo trace::makeDisplayInfo() {
  displayInfo d;
  d.startTime = startTime ? *startTime + localTimeDiff : base::Now();
  for (const auto& [_, v] : byDigest) {
    if (v->hidden) continue;
    ++d.countTotal;
    if (v->isCompleted()) ++d.countCompleted;
  }
  for (vertex* v : vertexes) {
    // Rebuilding invalidates pointers to this vertex's old jobs, so a displayInfo should be used
    // up before the next call.
    if (!v->jobCached) {
      v->jobs.clear();
      job j;
      // A tab can fill several columns, which would upset the width sums made when the line is
      // drawn.
      j.name = base::ReplaceAll(v->Vertex.Name, "\t", " ");
      j.vtx = v;
      j.isCompleted = true;
      std::vector<interval> ivs;
      for (const auto& [_, iv] : v->intervals) {
        ivs.push_back({shift(iv.start, localTimeDiff), shift(iv.stop, localTimeDiff)});
        // One open interval is enough to make the whole step count as running.
        if (!iv.stop) j.isCompleted = false;
      }
      j.intervals = mergeIntervals(std::move(ivs));
      if (!v->Vertex.Error.empty()) {
        if (v->Vertex.Error.ends_with("context canceled")) {
          j.isCanceled = true;
          j.name = "CANCELED " + j.name;
        } else {
          j.hasError = true;
          j.name = "ERROR " + j.name;
        }
      }
      if (v->Vertex.Cached) j.name = "CACHED " + j.name;
      v->jobs.push_back(std::move(j));
      for (const auto& s : v->statuses) {
        job sj;
        sj.name = "=> " + s->ID;
        sj.intervals = {interval{shift(s->Started, localTimeDiff), shift(s->Completed, localTimeDiff)}};
        sj.isCompleted = s->Completed.has_value();
        if (s->Total != 0) {
          sj.status = byteSize(s->Current) + " / " + byteSize(s->Total);
        } else if (s->Current != 0) {
          sj.status = byteSize(s->Current);
        }
        v->jobs.push_back(std::move(sj));
      }
      for (const auto& w : v->warnings) {
        job wj;
        wj.name = "WARN: " + w;
        const interval* iv = v->mostRecentInterval();
        wj.intervals = {iv ? interval{shift(iv->start, localTimeDiff), shift(iv->stop, localTimeDiff)} : interval{}};
        v->jobs.push_back(std::move(wj));
      }
      v->jobCached = true;
    }
    for (auto& j : v->jobs) d.jobs.push_back(&j);
  }
  return d;
}

}  // namespace norvak::buildengine::util::progress::progressui
