/*
 * Computes the changes between two entry trees, applies a list of changes to a tree, and converts,
 * trims, checks and sorts changes and conflicts. Diff descends through directories that match at
 * the top and emits one change per differing path. Apply replays changes in list order, so a
 * parent has to be inserted before anything below it. Entries are shared by pointer between trees
 * and changes, so Apply writes only to directories it has copied.
 */
#include "sync/pkg/synchronization/core/change.h"

#include <algorithm>
#include <set>

#include "sync/pkg/synchronization/core/conflict.pb.h"
#include "sync/pkg/synchronization/core/fastpath/fastpath.h"

namespace norvak::sync::core {

void ToProto(const Change& c, ::core::Change& p) {
  // A null side leaves its field unset, which is how FromProto tells absence from an empty
  // directory.
  p.set_path(c.path);
  if (c.old) ToProto(*c.old, *p.mutable_old());
  if (c.new_) ToProto(*c.new_, *p.mutable_new_());
}

Change FromProto(const ::core::Change& p) {
  Change c;
  c.path = p.path();
  if (p.has_old()) c.old = FromProto(p.old());
  if (p.has_new_()) c.new_ = FromProto(p.new_());
  return c;
}

void ToProto(const Conflict& c, ::core::Conflict& p) {
  p.set_root(c.root);
  for (const auto& ch : c.alphaChanges) ToProto(ch, *p.add_alphachanges());
  for (const auto& ch : c.betaChanges) ToProto(ch, *p.add_betachanges());
}

Conflict FromProto(const ::core::Conflict& p) {
  Conflict c{p.root(), {}, {}};
  for (const auto& ch : p.alphachanges()) c.alphaChanges.push_back(FromProto(ch));
  for (const auto& ch : p.betachanges()) c.betaChanges.push_back(FromProto(ch));
  return c;
}

Change Change::Slim() const {
  // Copy returns null for null, so a creation or deletion still reads as one after trimming.
  return Change{path, Copy(old.get(), EntryCopyBehavior::WithoutContents),
                Copy(new_.get(), EntryCopyBehavior::WithoutContents)};
}

Conflict Conflict::Slim() const {
  Conflict c{root, {}, {}};
  for (const auto& ch : alphaChanges) c.alphaChanges.push_back(ch.Slim());
  for (const auto& ch : betaChanges) c.betaChanges.push_back(ch.Slim());
  return c;
}

base::Error EnsureValid(const Change* c, bool requireSynchronizable) {
  if (!c) return base::Error::New("nil change");
  // A null side passes, since EnsureValid accepts a null entry; a change with two null sides is
  // therefore valid.
  if (auto err = EnsureValid(c->old.get(), requireSynchronizable)) return base::Wrap(err, "invalid old entry");
  if (auto err = EnsureValid(c->new_.get(), requireSynchronizable)) return base::Wrap(err, "invalid new entry");
  return {};
}

base::Error EnsureValid(const Conflict* c) {
  if (!c) return base::Error::New("nil conflict");
  if (c->alphaChanges.empty()) return base::Error::New("conflict has no changes to alpha");
  // Conflicts may hold untracked or problematic content, hence the false for
  // requireSynchronizable.
  for (const auto& ch : c->alphaChanges)
    if (auto err = EnsureValid(&ch, false)) return base::Wrap(err, "invalid alpha change detected");
  if (c->betaChanges.empty()) return base::Error::New("conflict has no changes to beta");
  for (const auto& ch : c->betaChanges)
    if (auto err = EnsureValid(&ch, false)) return base::Wrap(err, "invalid beta change detected");
  return {};
}

void SortConflicts(std::vector<Conflict>& conflicts) {
  std::stable_sort(conflicts.begin(), conflicts.end(),
                   [](const Conflict& a, const Conflict& b) { return fastpath::Less(a.root, b.root); });
}

namespace {

void DiffInto(const std::string& path, const EntryPtr& base, const EntryPtr& target, std::vector<Change>& out) {
  // Only the entries themselves are compared here, not their children. A difference ends the
  // descent, as the change already carries both whole subtrees.
  if (!Equal(base.get(), target.get(), false)) {
    out.push_back(Change{path, base, target});
    return;
  }
  if (!base) return;  // both null
  bool baseHas = base->HasChildren(), targetHas = target->HasChildren();
  if (!baseHas && !targetHas) return;
  std::string prefix = fastpath::Joinable(path);
  static const Contents kEmpty;
  const Contents& bc = baseHas ? *base->contents : kEmpty;
  const Contents& tc = targetHas ? *target->contents : kEmpty;
  // Both maps are ordered: walk them together for the union of names.
  auto bi = bc.begin(), ti = tc.begin();
  while (bi != bc.end() || ti != tc.end()) {
    // The smaller name exists on one side only; pairing it with null makes the recursive call emit
    // a single creation or deletion. With a, b against b, c this deletes a, compares b and creates
    // c.
    if (ti == tc.end() || (bi != bc.end() && bi->first < ti->first)) {
      DiffInto(prefix + bi->first, bi->second, nullptr, out);
      ++bi;
    } else if (bi == bc.end() || ti->first < bi->first) {
      DiffInto(prefix + ti->first, nullptr, ti->second, out);
      ++ti;
    } else {
      DiffInto(prefix + bi->first, bi->second, ti->second, out);
      ++bi;
      ++ti;
    }
  }
}

}  // namespace

std::vector<Change> Diff(const std::string& path, const EntryPtr& base, const EntryPtr& target) {
  std::vector<Change> out;
  DiffInto(path, base, target, out);
  return out;
}

base::Result<EntryPtr> Apply(const EntryPtr& base, const std::vector<Change>& changes) {
  if (changes.empty()) return base;
  // A lone root replacement hands back the given tree itself, without a copy.
  if (changes.size() == 1 && changes[0].path.empty()) return changes[0].new_;
  std::shared_ptr<Entry> result = Copy(base.get(), EntryCopyBehavior::DirectoryStructure);
  for (const auto& change : changes) {
    if (change.path.empty()) {
      // Copied so that later changes in the list don't write into the tree this change refers to.
      result = Copy(change.new_.get(), EntryCopyBehavior::DirectoryStructure);
      continue;
    }
    // Null when the base was null or an earlier change deleted the root; only another root change
    // can bring a tree back.
    if (!result) return base::Error::New("unable to resolve parent path");
    // Every directory on the way belongs to the result alone (copied above or inserted by
    // an earlier change as a fresh copy), so it may be changed. A leaf met on the way is
    // shared with other trees, so it is never descended into.
    Entry* parent = result.get();
    // For a/b/c the loop descends into a, then b, and leaves rest as c, the name to set or erase.
    std::string_view rest = change.path;
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
      std::string_view component = rest.substr(0, slash);
      if (!parent->contents) return base::Error::New("unable to resolve parent path");
      auto it = parent->contents->find(component);
      if (it == parent->contents->end() || !it->second) return base::Error::New("unable to resolve parent path");
      if (it->second->kind != EntryKind::Directory && it->second->kind != EntryKind::PhantomDirectory)
        return base::Error::New("unable to resolve parent path");
      // Copy made this entry as a non-const object, so writing through the cast is well defined.
      parent = const_cast<Entry*>(it->second.get());
    }
    if (!change.new_) {
      if (parent->contents) {
        // Deleting a name that isn't there is no error.
        auto it = parent->contents->find(rest);
        if (it != parent->contents->end()) parent->contents->erase(it);
      }
    } else {
      if (!parent->contents) parent->contents.emplace();
      (*parent->contents)[std::string(rest)] = Copy(change.new_.get(), EntryCopyBehavior::DirectoryStructure);
    }
  }
  return EntryPtr(std::move(result));
}

}  // namespace norvak::sync::core
