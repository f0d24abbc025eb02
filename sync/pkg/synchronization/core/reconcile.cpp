/*
 * Walks an ancestor tree and the two endpoint trees, alpha and beta, in step and turns their
 * differences into ancestor changes, endpoint changes and conflicts. Where the endpoints agree at
 * a path, the walk brings the ancestor into line and goes on to the children; where they differ, a
 * handler chosen by the mode settles the whole subtree and the walk goes no deeper. The handlers
 * diff the synchronizable part of a side and raise a conflict when the side to be overwritten
 * holds anything beyond that part.
 */
#include "base/panic.h"
#include "sync/pkg/enumtext/enumtext.h"
#include "sync/pkg/synchronization/core/fastpath/fastpath.h"
#include "sync/pkg/synchronization/core/mode.h"

namespace norvak::sync::core {

namespace {

constexpr enumtext::Name kModes[] = {
    {1, "two-way-safe", "Two Way Safe"},
    {2, "two-way-resolved", "Two Way Resolved"},
    {3, "one-way-safe", "One Way Safe"},
    {4, "one-way-replica", "One Way Replica"},
};

bool AbsentOrUntracked(const EntryPtr& e) { return !e || e->kind == EntryKind::Untracked; }

// Keeps the changes that leave something in place. A side that lost "y" and gained "z" is thus
// represented by "z" alone, which lets creation or modification outrank deletion.
std::vector<Change> NonDeletions(const std::vector<Change>& changes) {
  std::vector<Change> out;
  for (const auto& c : changes)
    if (c.new_) out.push_back(c);
  return out;
}

class Reconciler {
 public:
  explicit Reconciler(SynchronizationMode mode) : mode_(mode) {}

  // The ancestor comes by value because the walk may clear it before looking at the children.
  void Run(const std::string& path, EntryPtr ancestor, const EntryPtr& alpha, const EntryPtr& beta) {
    // A problematic side cannot be compared, so the path is left as it was, with no change
    // recorded even for the other side.
    if ((alpha && alpha->kind == EntryKind::Problematic) || (beta && beta->kind == EntryKind::Problematic)) return;
    if (AbsentOrUntracked(alpha) && AbsentOrUntracked(beta)) {
      if (ancestor) out_.ancestorChanges.push_back(Change{path, nullptr, nullptr});
      return;
    }
    // Only the entries themselves are compared here, not what lies below; two directories with
    // different children pass and are settled child by child.
    if (!Equal(alpha.get(), beta.get(), false)) {
      switch (mode_) {
        case SynchronizationMode::TwoWaySafe:
        case SynchronizationMode::TwoWayResolved:
          Bidirectional(path, ancestor, alpha, beta);
          return;
        case SynchronizationMode::OneWaySafe:
          OneWaySafe(path, ancestor, alpha, beta);
          return;
        case SynchronizationMode::OneWayReplica:
          OneWayReplica(path, ancestor, alpha, beta);
          return;
        default:
          base::ThrowPanic("invalid synchronization mode");
      }
    }
    if (!Equal(ancestor.get(), alpha.get(), false)) {
      // Children get their own changes later, so the copy leaves them out. The old ancestor's
      // children go with the replaced entry, hence the null: each child is then treated as new to
      // the ancestor.
      out_.ancestorChanges.push_back(Change{path, nullptr, Copy(alpha.get(), EntryCopyBehavior::WithoutContents)});
      ancestor = nullptr;
    }
    // The three content maps are ordered: walk them together for the union of names.
    static const Contents kEmpty;
    auto contentsOf = [](const EntryPtr& e) -> const Contents& { return e && e->contents ? *e->contents : kEmpty; };
    const Contents &ac = contentsOf(ancestor), &lc = contentsOf(alpha), &bc = contentsOf(beta);
    if (ac.empty() && lc.empty() && bc.empty()) return;
    std::string prefix = fastpath::Joinable(path);
    auto ai = ac.begin(), li = lc.begin(), bi = bc.begin();
    while (ai != ac.end() || li != lc.end() || bi != bc.end()) {
      // The smallest name among the three cursors is next. With "a" in the ancestor and "b" on
      // both sides, "a" is visited with two nulls, then "b" with a null ancestor.
      const std::string* name = nullptr;
      for (auto* it : {ai != ac.end() ? &ai->first : nullptr, li != lc.end() ? &li->first : nullptr,
                       bi != bc.end() ? &bi->first : nullptr})
        if (it && (!name || *it < *name)) name = it;
      static const EntryPtr kNone;
      bool inA = ai != ac.end() && ai->first == *name, inL = li != lc.end() && li->first == *name,
           inB = bi != bc.end() && bi->first == *name;
      const EntryPtr& a = inA ? ai->second : kNone;
      const EntryPtr& l = inL ? li->second : kNone;
      const EntryPtr& b = inB ? bi->second : kNone;
      std::string childName = *name;
      if (inA) ++ai;
      if (inL) ++li;
      if (inB) ++bi;
      // The same entry on all three sides: nothing below it can differ.
      if (a == l && l == b) continue;
      Run(prefix + childName, a, l, b);
    }
  }

  Reconciliation Take() { return std::move(out_); }

 private:
  static EntryPtr ChildOf(const EntryPtr& e, std::string_view name) {
    if (!e || !e->contents) return nullptr;
    auto it = e->contents->find(name);
    return it == e->contents->end() ? nullptr : it->second;
  }

  void AddConflict(const std::string& path, std::vector<Change> alpha, std::vector<Change> beta) {
    out_.conflicts.push_back(Conflict{path, std::move(alpha), std::move(beta)});
  }

  void Bidirectional(const std::string& path, const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta) {
    EntryPtr alphaS = Synchronizable(alpha), betaS = Synchronizable(beta);
    auto alphaDelta = Diff(path, ancestor, alphaS), betaDelta = Diff(path, ancestor, betaS);
    auto unsyncAlpha = [&] { return Diff(path, alphaS, alpha); };
    auto unsyncBeta = [&] { return Diff(path, betaS, beta); };
    // If beta has content outside its synchronizable form, replacing the entry would lose it, so a
    // conflict lists that content instead.
    auto toBeta = [&](std::vector<Change> alphaSide, const EntryPtr& old, const EntryPtr& now) {
      auto u = unsyncBeta();
      if (!u.empty())
        AddConflict(path, std::move(alphaSide), std::move(u));
      else
        out_.betaChanges.push_back(Change{path, old, now});
    };
    auto toAlpha = [&](std::vector<Change> betaSide, const EntryPtr& old, const EntryPtr& now) {
      auto u = unsyncAlpha();
      if (!u.empty())
        AddConflict(path, std::move(u), std::move(betaSide));
      else
        out_.alphaChanges.push_back(Change{path, old, now});
    };
    // An empty delta means the side still matches the ancestor, so the other side's state wins,
    // deletions included.
    if (betaDelta.empty()) return toBeta(std::move(alphaDelta), ancestor, alphaS);
    if (alphaDelta.empty()) return toAlpha(std::move(betaDelta), ancestor, betaS);
    auto alphaN = NonDeletions(alphaDelta), betaN = NonDeletions(betaDelta);
    if (!alphaN.empty() && betaN.empty()) return toBeta(std::move(alphaN), betaS, alphaS);
    if (alphaN.empty() && !betaN.empty()) return toAlpha(std::move(betaN), alphaS, betaS);
    // Both sides only deleted, one further than the other. If alpha dropped "x/y" and beta all of
    // "x", alphaS still exists and is removed as well.
    if (alphaN.empty() && betaN.empty()) {
      if (alphaS) return toAlpha(std::move(betaDelta), alphaS, nullptr);
      return toBeta(std::move(alphaDelta), betaS, nullptr);
    }
    // Both sides hold new content: the safe mode reports it, the resolved one lets alpha win.
    if (mode_ == SynchronizationMode::TwoWaySafe) return AddConflict(path, std::move(alphaN), std::move(betaN));
    toBeta(std::move(alphaN), betaS, alphaS);
  }

  void OneWaySafe(const std::string& path, const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta) {
    EntryPtr alphaS = Synchronizable(alpha), betaS = Synchronizable(beta);
    auto betaN = NonDeletions(Diff(path, ancestor, betaS));
    if (!betaN.empty()) {
      if (AbsentOrUntracked(alpha)) {
        // Beta created this on its own, so it is left alone and nothing is recorded.
        if (!ancestor) return;
        if (ancestor->kind == EntryKind::Directory && beta->kind == EntryKind::Directory)
          return AddConflict(path, {Change{path, ancestor, alpha}}, std::move(betaN));
        // Beta's content survives alpha's deletion. Once the ancestor entry is gone, the same
        // trees count as a creation on beta, which the check above leaves alone.
        out_.ancestorChanges.push_back(Change{path, nullptr, nullptr});
        return;
      }
      return AddConflict(path, {Change{path, ancestor, alpha}}, std::move(betaN));
    }
    OneWayReplica(path, ancestor, alpha, beta, alphaS, betaS);
  }

  void OneWayReplica(const std::string& path, const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta) {
    OneWayReplica(path, ancestor, alpha, beta, Synchronizable(alpha), Synchronizable(beta));
  }

  void OneWayReplica(const std::string& path, const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta,
                     const EntryPtr& alphaS, const EntryPtr& betaS) {
    auto u = Diff(path, betaS, beta);
    if (!u.empty()) return AddConflict(path, {Change{path, ancestor, alpha}}, std::move(u));
    // An empty diff means beta equals betaS, so beta itself can serve as the old value.
    out_.betaChanges.push_back(Change{path, beta, alphaS});
  }

  SynchronizationMode mode_;
  Reconciliation out_;
};

}  // namespace

bool IsDefault(SynchronizationMode m) { return m == SynchronizationMode::Default; }

bool Supported(SynchronizationMode m) { return enumtext::Known(kModes, m); }
std::string Description(SynchronizationMode m) { return enumtext::Description(kModes, m); }
std::string MarshalText(SynchronizationMode m) { return enumtext::Text(kModes, m); }
base::Error UnmarshalText(std::string_view text, SynchronizationMode& m) {
  return enumtext::Parse(kModes, text, m, "synchronization mode");
}

Reconciliation Reconcile(const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta,
                         SynchronizationMode mode) {
  Reconciler r(mode);
  r.Run("", ancestor, alpha, beta);
  return r.Take();
}

}  // namespace norvak::sync::core
