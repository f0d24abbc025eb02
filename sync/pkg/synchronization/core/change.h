// Changes between trees, the conflicts that group them, the tree differ and the in-memory
// application of changes to a tree.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "sync/pkg/synchronization/core/entry.h"

namespace core {
class Change;
class Conflict;
}  // namespace core

namespace norvak::sync::core {

struct Change {
  std::string path;
  EntryPtr old;  // null: nothing was there
  EntryPtr new_;  // null: nothing is there afterwards

  bool IsRootDeletion() const { return path.empty() && old && !new_; }
  bool IsRootTypeChange() const { return path.empty() && old && new_ && old->kind != new_->kind; }
  // The same change with both sides stripped of their children.
  Change Slim() const;
};

struct Conflict {
  std::string root;
  std::vector<Change> alphaChanges;
  std::vector<Change> betaChanges;

  Conflict Slim() const;
};

// A change or conflict inside another message (the endpoint protocol, session states).
void ToProto(const Change& c, ::core::Change& p);
Change FromProto(const ::core::Change& p);
void ToProto(const Conflict& c, ::core::Conflict& p);
Conflict FromProto(const ::core::Conflict& p);

base::Error EnsureValid(const Change* c, bool requireSynchronizable);
base::Error EnsureValid(const Conflict* c);
void SortConflicts(std::vector<Conflict>& conflicts);

// The changes that turn base into target below path; each carries whole subtrees at the
// first path where the two differ at the top.
std::vector<Change> Diff(const std::string& path, const EntryPtr& base, const EntryPtr& target);

// The base is never changed; directories of the result are new, leaves are shared.
base::Result<EntryPtr> Apply(const EntryPtr& base, const std::vector<Change>& changes);

}  // namespace norvak::sync::core
