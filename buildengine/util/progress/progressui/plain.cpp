/*
 * Prints a build as numbered plain lines, keeping to one step at a time. plainDisplay merges every
 * record into its trace and, when the limiter allows, has textMux print; updates held back stay in
 * the trace for a later print, refresh or done. print chooses the steps, finished ones first, and
 * printVtx writes what is new for one step and removes it from the pending updates. done prints
 * once more and then adds the error logs.
 */
#include <algorithm>

#include <fmt/format.h>

#include "buildengine/util/progress/progressui/trace.h"

namespace norvak::buildengine::util::progress::progressui {

namespace {

// Used twice: as the time after which a slow status is printed again, and as the base of the wait
// before another step takes over.
constexpr double kBlockSeconds = 5;
constexpr double kLimitSeconds = 10;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

class textMux {
 public:
  textMux(std::shared_ptr<Writer> w, std::string desc) : w_(std::move(w)), desc_(std::move(desc)) {}

  void print(trace& t) {
    std::vector<std::string> completed, rest;
    for (const auto& dgst : t.updates) {
      auto it = t.byDigest.find(dgst);
      // Updates for unknown or hidden steps are passed over but stay in the set, so they can print
      // if the step appears later.
      if (it == t.byDigest.end() || it->second->hidden) continue;
      (it->second->isCompleted() ? completed : rest).push_back(dgst);
    }
    std::string current = current_;
    // The current step ends first, so its block closes with its result and not with a "..." line.
    bool currentCompleted = std::find(completed.begin(), completed.end(), current) != completed.end();
    if (currentCompleted) printVtx(t, current);
    std::vector<std::string> others;
    for (const auto& d : completed) {
      if (d != current) others.push_back(d);
    }
    // Ordered by when they stopped. The comparison dereferences the latest interval and its stop,
    // so it relies on completed steps having both.
    std::sort(others.begin(), others.end(), [&t](const std::string& a, const std::string& b) {
      return *t.byDigest.at(a)->mostRecentInterval()->stop < *t.byDigest.at(b)->mostRecentInterval()->stop;
    });
    for (const auto& d : others) printVtx(t, d);

    // No running step has news. The current one stays open if it still runs; otherwise a visible
    // running step is opened, so the log ends on work in progress.
    if (rest.empty()) {
      if (!current.empty()) {
        auto it = t.byDigest.find(current);
        if (it != t.byDigest.end() && it->second->isStarted() && !it->second->isCompleted()) return;
      }
      for (const auto& [dgst, v] : t.byDigest) {
        if (v->isStarted() && !v->isCompleted() && !v->hidden) {
          printVtx(t, dgst);
          return;
        }
      }
      return;
    }
    bool currentInRest = std::find(rest.begin(), rest.end(), current) != rest.end();
    if (currentInRest) printVtx(t, current);

    struct vtxStat {
      double blockTime = 0, speed = 0, share = 0;
      bool overLimit = false;
    };
    std::map<std::string, vtxStat> stats;
    std::vector<std::string> all = rest;
    // The current step competes even without news, so that its speed counts in the shares.
    if (!current.empty() && !currentInRest) all.push_back(current);
    double sum = 0;
    std::string candidate;
    Time now = base::Now();
    for (const auto& d : all) {
      auto it = t.byDigest.find(d);
      if (it == t.byDigest.end() || !it->second->lastBlockTime) continue;
      vtxStat st;
      st.blockTime = seconds(now - *it->second->lastBlockTime);
      // Activity per second since lastBlockTime: a count of 20 over 4 s gives 5. A step with no
      // elapsed time gets 0.
      st.speed = st.blockTime > 0 ? it->second->count / st.blockTime : 0;
      st.overLimit = st.blockTime > kLimitSeconds && d != current;
      sum += st.speed;
      // Picks the fastest step so far, but one over the limit takes the place whatever its speed.
      if (st.overLimit || candidate.empty() || st.speed > stats[candidate].speed) candidate = d;
      stats[d] = st;
    }
    for (auto& [_, st] : stats) st.share = sum > 0 ? st.speed / sum : 0;
    if (currentCompleted || current.empty()) {
      if (!candidate.empty()) printVtx(t, candidate);
      return;
    }
    for (const auto& d : rest) {
      // A step waiting over 10 s is printed at once, ahead of the share rule. Steps without a
      // lastBlockTime get a default entry here, which is not over the limit.
      if (stats[d].overLimit) {
        printVtx(t, d);
        return;
      }
    }
    const auto& cur = stats[current];
    // The busier the current step, the longer it keeps the output: a share of 0.5 allows 10 s, 0.8
    // allows 25 s, and 1 has no end. Testing the share first avoids dividing by zero.
    if (cur.share < 1 && cur.blockTime > kBlockSeconds / (1 - cur.share) && !candidate.empty()) printVtx(t, candidate);
  }

  void printVtx(trace& t, const std::string& dgst) {
    auto it = t.byDigest.find(dgst);
    if (it == t.byDigest.end()) return;
    vertex* v = it->second;
    // 0 means not numbered yet, so numbers follow the order of first printing.
    if (v->index == 0) v->index = ++nextIndex_;
    std::string out;
    if (dgst != current_) {
      if (!current_.empty()) {
        vertex* old = t.byDigest.at(current_);
        if (old->logsPartial) out += "\n";
        // The unfinished line stays in the old step's logs. With the offset back at 0 it is
        // printed again whole, with its prefix, when the step returns.
        old->logsOffset = 0;
        old->count = 0;
        out += fmt::format("#{} ...\n", old->index);
      }
      if (notFirst_) {
        out += "\n";
      } else if (!desc_.empty()) {
        out += fmt::format("#0 {}\n\n", desc_);
      }
      notFirst_ = true;
      std::string name = v->Vertex.Name;
      const char* noTrunc = std::getenv("PROGRESS_NO_TRUNC");
      // Names are cut only when the variable is exactly "0": 72 bytes are kept, then "..." is
      // added.
      if (noTrunc != nullptr && std::string_view(noTrunc) == "0" && name.size() > 72) name = name.substr(0, 72) + "...";
      out += fmt::format("#{} {}\n", v->index, name);
    }

    bool hasOpenStatus = false;
    for (const auto& s : v->statuses) {
      if (v->statusUpdates.count(s->ID) == 0) continue;
      auto last = last_.find(s->ID);
      if (last != last_.end() && !s->Completed) {
        double total = s->Total > 0 ? static_cast<double>(s->Total) : 0;
        // An open status is skipped while it has gained under 5% of its total and under 5 s have
        // passed: of 1000000, a gain of 49999 waits. Without a total the threshold is 0, so only a
        // falling count is held back.
        bool littleProgress = static_cast<double>(s->Current - last->second.Current) < total * 0.05;
        bool soon = seconds(s->Timestamp - last->second.Timestamp) < kBlockSeconds;
        if (littleProgress && soon) continue;
      }
      // Stored only when printed, so small gains add up until they pass the threshold.
      last_[s->ID] = {s->Current, s->Timestamp};
      std::string bytes;
      if (s->Total != 0) {
        bytes = " " + byteSize(s->Current) + " / " + byteSize(s->Total);
      } else if (s->Current != 0) {
        bytes = " " + byteSize(s->Current);
      }
      std::string tm;
      if (s->Started) {
        double secs = seconds((s->Completed ? *s->Completed : s->Timestamp) - *s->Started);
        if (secs > 0.01) tm = fmt::format(" {:.1f}s", secs);
        if (s->Completed) {
          tm += " done";
        } else {
          // A printed status still running holds back the step's result line below.
          hasOpenStatus = true;
        }
      }
      out += fmt::format("#{} {}{}{}\n", v->index, s->ID, bytes, tm);
    }
    v->statusUpdates.clear();

    for (; v->warningIdx < v->warnings.size(); ++v->warningIdx) {
      out += fmt::format("#{} WARN: {}\n", v->index, v->warnings[v->warningIdx]);
    }

    if (!v->logs.empty()) {
      if (!v->logsBuffer) v->logsBuffer = std::make_unique<vertex::ring>();
      auto& ring = *v->logsBuffer;
      for (size_t i = 0; i < v->logs.size(); ++i) {
        std::string piece;
        // The first entry continues a line already partly printed. After "0.250 b" the offset is
        // 7, so "0.250 bc" adds just "c". The min keeps substr from throwing if the entry is
        // shorter.
        if (i == 0 && v->logsOffset != 0) {
          piece = v->logs[i].substr(std::min(v->logsOffset, v->logs[i].size()));
        } else {
          piece = fmt::format("#{} {}", v->index, v->logs[i]);
        }
        bool lastPartial = i + 1 == v->logs.size() && v->logsPartial;
        out += piece;
        if (!lastPartial) out += "\n";
        ring.slots[ring.pos] += piece;
        if (!lastPartial) {
          // The ring moves on only after a whole line, so pieces of one line share a slot;
          // clearing the next slot drops the oldest line.
          ring.pos = (ring.pos + 1) % ring.slots.size();
          ring.slots[ring.pos].clear();
        }
      }
      if (v->logsPartial) {
        // The unfinished last line is kept, with its printed length, so the next record can extend
        // it.
        v->logs.erase(v->logs.begin(), v->logs.end() - 1);
        v->logsOffset = v->logs.back().size();
      } else {
        v->logs.clear();
        v->logsOffset = 0;
      }
    }

    current_ = dgst;
    if (v->isCompleted() && !hasOpenStatus) {
      // With no current step, the next header follows without a "..." line for this one.
      current_.clear();
      v->count = 0;
      if (v->logsPartial) out += "\n";
      const std::string& err = v->Vertex.Error;
      // Checked before the general error, because a cancelled step also carries its message in
      // Error.
      if (err.ends_with("context canceled")) {
        out += fmt::format("#{} CANCELED\n", v->index);
      } else if (!err.empty()) {
        out += fmt::format("#{} ERROR: {}\n", v->index, err);
      } else if (v->Vertex.Cached) {
        out += fmt::format("#{} CACHED\n", v->index);
      } else {
        std::string tm;
        if (!v->mergedIntervals.empty()) {
          double secs = 0;
          // Adds up the separate intervals, so pauses between runs don't count.
          for (const auto& iv : v->mergedIntervals) secs += seconds(duration(iv));
          tm = fmt::format(" {:.1f}s", secs);
        }
        out += fmt::format("#{} DONE{}\n", v->index, tm);
      }
    }
    t.updates.erase(dgst);
    w_->Write(out);
  }

 private:
  struct lastStatus {
    int64_t Current = 0;
    Time Timestamp;
  };
  std::shared_ptr<Writer> w_;
  std::string current_;
  std::map<std::string, lastStatus> last_;
  bool notFirst_ = false;
  int nextIndex_ = 0;
  std::string desc_;
};

class plainDisplay final : public display {
 public:
  // Members are initialised in declaration order: t_ and printer_ copy out before out_ takes it by
  // move, so out_ must stay declared after them.
  plainDisplay(std::shared_ptr<Writer> out, const displayOpts& o) : t_(out, false), printer_(out, o.textDesc), out_(std::move(out)) {}
  void init(limiter* l) override { limiter_ = l; }
  // init must have run, since limiter_ is null until then. When no token is left the record is
  // still merged, and its output waits for a later print.
  void update(const client::SolveStatus& s) override {
    t_.update(s, 80);
    if (limiter_->Allow()) printer_.print(t_);
  }
  void refresh() override { printer_.print(t_); }
  void done() override {
    printer_.print(t_);
    t_.printErrorLogs(*out_);
  }

 private:
  trace t_;
  textMux printer_;
  std::shared_ptr<Writer> out_;
  limiter* limiter_ = nullptr;
};

}  // namespace

std::shared_ptr<display> newPlainDisplay(std::shared_ptr<Writer> out, const displayOpts& o) {
  return std::make_shared<plainDisplay>(std::move(out), o);
}

}  // namespace norvak::buildengine::util::progress::progressui
