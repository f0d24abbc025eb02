/*
 * Converts permissions modes to and from text, and prepares entry trees in two ways.
 * PropagateExecutability sets a target's executable bits by comparing digests with a source and an
 * ancestor. ReifyPhantomDirectories walks both endpoint trees together and makes each phantom
 * directory a real or an untracked one. Both descend by child name and write only to copies, which
 * is what makes their const_casts permissible.
 */
#include "sync/pkg/synchronization/core/permissions.h"

#include <set>

#include "sync/pkg/enumtext/enumtext.h"

namespace norvak::sync::core {

bool IsDefault(PermissionsMode m) { return m == PermissionsMode::Default; }
namespace {
constexpr enumtext::Name kPermissionsModes[] = {{1, "portable", "Portable"}, {2, "manual", "Manual"}};
}  // namespace

bool Supported(PermissionsMode m) { return enumtext::Known(kPermissionsModes, m); }
std::string Description(PermissionsMode m) { return enumtext::Description(kPermissionsModes, m); }
std::string MarshalText(PermissionsMode m) { return enumtext::Text(kPermissionsModes, m); }
base::Error UnmarshalText(std::string_view text, PermissionsMode& m) {
  return enumtext::Parse(kPermissionsModes, text, m, "permissions mode");
}

namespace {

// Returns a reference to a static null when there is no such child, so the walks can go on down a
// side that is missing.
const EntryPtr& ChildOf(const Entry* e, const std::string& name) {
  static const EntryPtr kNone;
  if (!e || !e->contents) return kNone;
  auto it = e->contents->find(name);
  return it == e->contents->end() ? kNone : it->second;
}

bool IsFile(const Entry* e) { return e && e->kind == EntryKind::File; }
// A missing digest equals an empty one. Both arguments must be non-null.
bool SameDigest(const Entry* a, const Entry* b) { return a->digest.value_or("") == b->digest.value_or(""); }

// target belongs to the copy being built, so it may be changed.
void Propagate(const Entry* ancestor, const Entry* source, Entry* target) {
  if (!target || (!ancestor && !source)) return;
  if (target->kind == EntryKind::Directory) {
    // With no children in source or ancestor there is nothing below to take a bit from.
    if (!((source && source->HasChildren()) || (ancestor && ancestor->HasChildren()))) return;
    if (!target->contents) return;
    for (auto& [name, child] : *target->contents)
      Propagate(ChildOf(ancestor, name).get(), ChildOf(source, name).get(), const_cast<Entry*>(child.get()));
    return;
  }
  if (target->kind != EntryKind::File) return;
  // Content decides whose bit fits: the source's if its digest equals the target's, else the
  // ancestor's on the same terms. If the target's content differs from both but they agree with
  // each other, the source's bit is taken. Otherwise the target keeps its own.
  if (IsFile(source) && SameDigest(source, target)) {
    target->executable = source->executable;
  } else if (IsFile(ancestor) && SameDigest(ancestor, target)) {
    target->executable = ancestor->executable;
  } else if (IsFile(source) && IsFile(ancestor) && SameDigest(source, ancestor)) {
    target->executable = source->executable;
  }
}

bool DirectoryLike(const Entry* e) {
  return e && (e->kind == EntryKind::Directory || e->kind == EntryKind::PhantomDirectory);
}

struct Counts {
  bool keep = false;
  uint64_t alpha = 0, beta = 0;
};

// alpha and beta belong to copies whose directories are all new, so they may be changed.
Counts Reify(const Entry* ancestor, Entry* alpha, Entry* beta) {
  bool alphaDir = DirectoryLike(alpha), betaDir = DirectoryLike(beta);
  if (!alphaDir && !betaDir) {
    // A leaf is kept unless it is absent or untracked on both sides.
    return {(alpha && alpha->kind != EntryKind::Untracked) || (beta && beta->kind != EntryKind::Untracked), 0, 0};
  }
  std::set<std::string> names;
  for (const Entry* e : {static_cast<const Entry*>(alpha), static_cast<const Entry*>(beta)})
    if (e && e->contents)
      for (const auto& [name, child] : *e->contents) names.insert(name);
  Counts sum;
  bool childKeeps = false;
  for (const auto& name : names) {
    auto c = Reify(ChildOf(ancestor, name).get(), const_cast<Entry*>(ChildOf(alpha, name).get()),
                   const_cast<Entry*>(ChildOf(beta, name).get()));
    childKeeps = childKeeps || c.keep;
    sum.alpha += c.alpha;
    sum.beta += c.beta;
  }
  // One verdict serves both sides: a kept child on alpha, or a directory in the ancestor, makes a
  // phantom directory real on beta too. For example, alpha's phantom "d" holding a file becomes a
  // directory and counts 1; holding just untracked content, with no ancestor directory, it becomes
  // untracked and loses its contents.
  bool keepAll = childKeeps || (ancestor && ancestor->kind == EntryKind::Directory);
  auto settle = [&](Entry* side, uint64_t& count) {
    if (!DirectoryLike(side)) return;
    if (keepAll) {
      side->kind = EntryKind::Directory;
      count++;
    } else if (side->kind == EntryKind::PhantomDirectory) {
      side->kind = EntryKind::Untracked;
      side->contents.reset();
    } else {
      // A directory that was already real counts even when nothing in it is kept.
      count++;
    }
  };
  settle(alpha, sum.alpha);
  settle(beta, sum.beta);
  sum.keep = sum.alpha != 0 || sum.beta != 0;
  return sum;
}

// Whether a phantom directory lies anywhere in the tree; adds its directories to *dirs.
bool CountDirectories(const Entry* e, uint64_t* dirs) {
  if (!e) return false;
  // Stopping early leaves *dirs short, but the caller then takes its counts from Reify instead.
  if (e->kind == EntryKind::PhantomDirectory) return true;
  if (e->kind != EntryKind::Directory) return false;
  ++*dirs;
  if (e->contents) {
    for (const auto& [name, child] : *e->contents)
      if (CountDirectories(child.get(), dirs)) return true;
  }
  return false;
}

}  // namespace

EntryPtr PropagateExecutability(const EntryPtr& ancestor, const EntryPtr& source, const EntryPtr& target) {
  // The copy is full because the walk writes to file entries, not just to directories.
  auto copy = Copy(target.get(), EntryCopyBehavior::Full);
  Propagate(ancestor.get(), source.get(), copy.get());
  return copy;
}

Reified ReifyPhantomDirectories(const EntryPtr& ancestor, const EntryPtr& alpha, const EntryPtr& beta) {
  // With no phantom directory on either side nothing changes: the trees serve as they are and
  // only their directories are counted, which spares a copy of each per cycle.
  uint64_t alphaDirs = 0, betaDirs = 0;
  if (!CountDirectories(alpha.get(), &alphaDirs) && !CountDirectories(beta.get(), &betaDirs))
    return {alpha, beta, alphaDirs, betaDirs};
  // Copying the directory structure is enough here, as Reify writes to directory entries alone.
  auto a = Copy(alpha.get(), EntryCopyBehavior::DirectoryStructure);
  auto b = Copy(beta.get(), EntryCopyBehavior::DirectoryStructure);
  auto c = Reify(ancestor.get(), a.get(), b.get());
  return {a, b, c.alpha, c.beta};
}

}  // namespace norvak::sync::core
