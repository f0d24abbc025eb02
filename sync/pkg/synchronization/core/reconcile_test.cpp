/*
 * Checks reconciliation by comparing short text summaries of its result with expected strings.
 * Describe renders one entry, Summary renders the four result lists as sorted lines, and Root puts
 * a case's entry at "x" below a root directory so that cases read alike. The large table runs each
 * case in all four modes; smaller tests look at what a summary hides, namely the changes inside a
 * conflict and the order of ancestor changes. The rest cover subtrees shared by pointer and the
 * mode texts.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "sync/pkg/synchronization/core/mode.h"

namespace norvak::sync::core {
namespace {

// Directories show only child names, so a "y" holding "1" and a "y" holding "2" both read
// "dir{y,}"; a difference below a name does not show here.
std::string Describe(const EntryPtr& e) {
  if (!e) return "-";
  switch (e->kind) {
    case EntryKind::File:
      return "file:" + e->digest.value_or("");
    case EntryKind::SymbolicLink:
      return "link";
    case EntryKind::Directory: {
      std::string s = "dir{";
      if (e->contents)
        for (const auto& [name, child] : *e->contents) s += name + ",";
      return s + "}";
    }
    default:
      return MarshalText(e->kind);
  }
}

// One sorted line per list entry: "= path new" (ancestor), "a path old>new", "b path old>new",
// "! root".
std::string Summary(const Reconciliation& r) {
  std::vector<std::string> lines;
  for (const auto& c : r.ancestorChanges) lines.push_back("= " + c.path + " " + Describe(c.new_));
  for (const auto& c : r.alphaChanges) lines.push_back("a " + c.path + " " + Describe(c.old) + ">" + Describe(c.new_));
  for (const auto& c : r.betaChanges) lines.push_back("b " + c.path + " " + Describe(c.old) + ">" + Describe(c.new_));
  for (const auto& c : r.conflicts) lines.push_back("! " + c.root);
  // Sorting makes the string independent of the order in which changes were emitted, so order
  // needs its own check.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// A null entry still yields a root, so the three roots agree and only "x" is left to settle.
EntryPtr Root(EntryPtr x) { return x ? NewDirectory({{"x", std::move(x)}}) : NewDirectory(); }

TEST(Reconcile, ModesTable) {
  auto f1 = NewFile("1"), f2 = NewFile("2"), f3 = NewFile("3"), link = NewSymbolicLink("t");
  auto d = NewDirectory({{"y", f1}});
  auto dPlus = NewDirectory({{"y", f1}, {"z", f2}});
  auto dIgnored = NewDirectory({{"y", f1}, {"u", NewUntracked()}});
  // Each case lists its expected summary per mode. Where only alpha changed, the four agree; a
  // lone creation on beta is pulled by the two-way modes, left alone by one-way-safe and removed
  // by the replica mode.
  struct Case {
    const char* name;
    EntryPtr ancestor, alpha, beta;
    std::string twoWaySafe, twoWayResolved, oneWaySafe, oneWayReplica;
  } cases[] = {
      {"alpha creates", nullptr, f1, nullptr, "b x ->file:1", "b x ->file:1", "b x ->file:1", "b x ->file:1"},
      {"alpha modifies", f1, f2, f1, "b x file:1>file:2", "b x file:1>file:2", "b x file:1>file:2", "b x file:1>file:2"},
      {"alpha deletes", f1, nullptr, f1, "b x file:1>-", "b x file:1>-", "b x file:1>-", "b x file:1>-"},
      {"alpha changes type", f1, link, f1, "b x file:1>link", "b x file:1>link", "b x file:1>link", "b x file:1>link"},
      {"beta creates", nullptr, nullptr, f1, "a x ->file:1", "a x ->file:1", "", "b x file:1>-"},
      {"beta modifies", f1, f1, f2, "a x file:1>file:2", "a x file:1>file:2", "! x", "b x file:2>file:1"},
      {"beta deletes", f1, f1, nullptr, "a x file:1>-", "a x file:1>-", "b x ->file:1", "b x ->file:1"},
      {"beta changes type", f1, f1, link, "a x file:1>link", "a x file:1>link", "! x", "b x link>file:1"},
      {"both create alike", nullptr, f1, f1, "= x file:1", "= x file:1", "= x file:1", "= x file:1"},
      {"both create apart", nullptr, f1, f2, "! x", "b x file:2>file:1", "! x", "b x file:2>file:1"},
      {"both modify", f1, f2, f3, "! x", "b x file:3>file:2", "! x", "b x file:3>file:2"},
      {"both change type", f1, link, d, "! x", "b x dir{y,}>link", "! x", "b x dir{y,}>link"},
      {"both delete", f1, nullptr, nullptr, "= x -", "= x -", "= x -", "= x -"},
      {"both stop tracking", f1, NewUntracked(), NewUntracked(), "= x -", "= x -", "= x -", "= x -"},
      {"alpha modifies, beta deletes", f1, f2, nullptr, "b x ->file:2", "b x ->file:2", "b x ->file:2",
       "b x ->file:2"},
      {"alpha deletes, beta modifies", f1, nullptr, f2, "a x ->file:2", "a x ->file:2", "= x -", "b x file:2>-"},
      {"alpha deletes dir, beta adds inside", d, nullptr, dPlus, "a x ->dir{y,z,}", "a x ->dir{y,z,}", "! x",
       "b x dir{y,z,}>-"},
      {"alpha deletes dir holding beta's ignored file", d, nullptr, dIgnored, "! x", "! x", "! x", "! x"},
      {"beta problematic hides alpha's change", d, NewDirectory({{"y", f2}}), NewProblematic("bad"), "", "", "", ""},
  };
  // A member pointer picks the expected string, so one loop body serves the four columns.
  struct Mode {
    SynchronizationMode mode;
    std::string Case::*want;
  } modes[] = {{SynchronizationMode::TwoWaySafe, &Case::twoWaySafe},
               {SynchronizationMode::TwoWayResolved, &Case::twoWayResolved},
               {SynchronizationMode::OneWaySafe, &Case::oneWaySafe},
               {SynchronizationMode::OneWayReplica, &Case::oneWayReplica}};
  for (const auto& c : cases) {
    for (const auto& m : modes) {
      auto r = Reconcile(Root(c.ancestor), Root(c.alpha), Root(c.beta), m.mode);
      EXPECT_EQ(Summary(r), c.*m.want) << c.name << " in " << MarshalText(m.mode);
      // An unset error means valid: what is reported must also be well formed, not just summarised
      // correctly.
      for (const auto& conflict : r.conflicts) EXPECT_FALSE(EnsureValid(&conflict)) << c.name;
      for (const auto& change : r.alphaChanges) EXPECT_FALSE(EnsureValid(&change, true)) << c.name;
      for (const auto& change : r.betaChanges) EXPECT_FALSE(EnsureValid(&change, true)) << c.name;
    }
  }
}

TEST(Reconcile, ConflictContents) {
  auto f1 = NewFile("1");
  auto d = NewDirectory({{"y", f1}});
  auto dIgnored = NewDirectory({{"y", f1}, {"u", NewUntracked()}});
  // Deleting "x" on beta would take the untracked "u" with it, so this is a conflict even though
  // beta changed nothing that is synchronized.
  auto r = Reconcile(Root(d), Root(nullptr), Root(dIgnored), SynchronizationMode::TwoWaySafe);
  ASSERT_EQ(r.conflicts.size(), 1u);
  const auto& c = r.conflicts[0];
  // Alpha's side names the deleted directory itself, beta's only the obstacle below it.
  ASSERT_EQ(c.alphaChanges.size(), 1u);
  EXPECT_EQ(c.alphaChanges[0].path, "x");
  EXPECT_EQ(c.alphaChanges[0].new_, nullptr);
  ASSERT_EQ(c.betaChanges.size(), 1u);
  EXPECT_EQ(c.betaChanges[0].path, "x/u");
  EXPECT_EQ(c.betaChanges[0].old, nullptr);
  EXPECT_EQ(c.betaChanges[0].new_->kind, EntryKind::Untracked);

  auto both = Reconcile(Root(f1), Root(NewFile("2")), Root(NewFile("3")), SynchronizationMode::TwoWaySafe);
  ASSERT_EQ(both.conflicts.size(), 1u);
  EXPECT_EQ(Describe(both.conflicts[0].alphaChanges.at(0).new_), "file:2");
  EXPECT_EQ(Describe(both.conflicts[0].betaChanges.at(0).new_), "file:3");
}

TEST(Reconcile, DirectoriesCreatedOnBothSides) {
  // The roots are created alike, so they merge: only "diff" conflicts, "same" is recorded in the
  // ancestor, and "onlyA" goes to beta.
  auto alpha = NewDirectory({{"same", NewFile("s")}, {"diff", NewFile("1")}, {"onlyA", NewFile("a")}});
  auto beta = NewDirectory({{"same", NewFile("s")}, {"diff", NewFile("2")}});
  auto r = Reconcile(nullptr, alpha, beta, SynchronizationMode::TwoWaySafe);
  // The root has an empty path, hence the two spaces after "=".
  EXPECT_EQ(Summary(r), "! diff; =  dir{}; = same file:s; b onlyA ->file:a");
  // The directory's own ancestor change comes before those of its children.
  ASSERT_FALSE(r.ancestorChanges.empty());
  EXPECT_EQ(r.ancestorChanges[0].path, "");
  // The entry is recorded bare, since each agreed child brings its own change.
  EXPECT_FALSE(r.ancestorChanges[0].new_->contents.has_value());

  auto none = Reconcile(nullptr, nullptr, nullptr, SynchronizationMode::OneWayReplica);
  EXPECT_EQ(Summary(none), "");
}

// Accelerated scans hand back the baseline's own subtrees; sharing must never hide a change.
TEST(Reconcile, SharedSubtrees) {
  auto shared = NewDirectory({{"a", NewFile("1")}, {"b", NewFile("2")}});
  auto tree = NewDirectory({{"s", shared}, {"t", NewDirectory({{"c", NewFile("3")}})}});
  // One pointer on all three sides lets the walk skip the children outright.
  EXPECT_EQ(Summary(Reconcile(tree, tree, tree, SynchronizationMode::TwoWaySafe)), "");
  // Only "s" is still shared; "t" differs by pointer, so the walk goes on to "t/c".
  auto changedBelow = NewDirectory({{"s", shared}, {"t", NewDirectory({{"c", NewFile("4")}})}});
  EXPECT_EQ(Summary(Reconcile(tree, changedBelow, tree, SynchronizationMode::TwoWaySafe)), "b t/c file:3>file:4");
  // Alpha and beta share everything here, but the ancestor lacks it, so skipping on two equal
  // pointers would lose these lines.
  EXPECT_EQ(Summary(Reconcile(nullptr, tree, tree, SynchronizationMode::TwoWaySafe)),
            "=  dir{}; = s dir{}; = s/a file:1; = s/b file:2; = t dir{}; = t/c file:3");
}

TEST(Reconcile, ModeText) {
  SynchronizationMode m = SynchronizationMode::Default;
  EXPECT_EQ(UnmarshalText("Two-Way-Safe", m).Message(), "unknown synchronization mode specification: Two-Way-Safe");
  // Default is written as empty text, yet empty text is refused when read.
  EXPECT_EQ(UnmarshalText("", m).Message(), "unknown synchronization mode specification: ");
  EXPECT_FALSE(UnmarshalText("one-way-replica", m));
  EXPECT_EQ(m, SynchronizationMode::OneWayReplica);
  EXPECT_EQ(MarshalText(SynchronizationMode::Default), "");
  EXPECT_EQ(MarshalText(static_cast<SynchronizationMode>(9)), "unknown");
  EXPECT_FALSE(Supported(static_cast<SynchronizationMode>(5)));
  EXPECT_FALSE(Supported(SynchronizationMode::Default));
  EXPECT_EQ(Description(SynchronizationMode::TwoWayResolved), "Two Way Resolved");
}

}  // namespace
}  // namespace norvak::sync::core
