/*
 * Checks three things against hand-built trees: how executable bits reach a target tree, how
 * phantom directories are settled on both sides, and how permission modes turn into text and back.
 * The first two tests run tables whose cases hold one entry per tree; each is wrapped in a root
 * directory, passed to the function, and looked up again by name in the result. Both also copy an
 * input in full beforehand and compare it afterwards, so a function that edits that argument
 * instead of building a new tree fails.
 */
#include "sync/pkg/synchronization/core/permissions.h"

#include <gtest/gtest.h>

namespace norvak::sync::core {
namespace {

// An empty list leaves contents unset instead of storing an empty map.
EntryPtr Phantom(Contents children) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::PhantomDirectory;
  if (!children.empty()) e->contents = std::move(children);
  return e;
}

TEST(Executability, Propagation) {
  auto x = [](const char* d, bool exec) { return NewFile(d, exec); };
  struct Case {
    const char* name;
    EntryPtr ancestor, source, target;
    bool want;
  } cases[] = {
      {"no source, no ancestor", nullptr, nullptr, x("1", false), false},
      {"same content as source wins over ancestor", x("1", false), x("1", true), x("1", false), true},
      {"same content as ancestor", x("1", true), x("2", false), x("1", false), true},
      {"target changed, source and ancestor agree", x("1", true), x("1", true), x("2", false), true},
      {"target and source both changed", x("1", true), x("3", true), x("2", false), false},
      {"only on target", nullptr, x("9", true), nullptr, false},
  };
  // Content decides: target "2" gains the bit when source and ancestor both hold an executable
  // "1", yet stays plain when the source holds "3" and the ancestor "1".
  for (const auto& c : cases) {
    auto root = [](EntryPtr f) { return f ? NewDirectory({{"f", f}}) : NewDirectory(); };
    // A null target falls back to a non-executable "1", so the lookup of "f" below has a file to
    // find.
    auto target = c.target ? root(c.target) : root(x("1", false));
    auto before = Copy(target.get(), EntryCopyBehavior::Full);
    auto got = PropagateExecutability(root(c.ancestor), root(c.source), target);
    EXPECT_EQ(got->Child("f")->executable, c.want) << c.name;
    EXPECT_TRUE(Equal(target.get(), before.get(), true)) << c.name;
  }
  // Empty directories on both other sides: nothing below is looked at.
  auto target = NewDirectory({{"d", NewDirectory({{"f", x("1", false)}})}});
  auto got = PropagateExecutability(NewDirectory({{"d", NewDirectory()}}), NewDirectory({{"d", NewDirectory()}}), target);
  EXPECT_FALSE(got->Child("d")->Child("f")->executable);
  EXPECT_EQ(PropagateExecutability(nullptr, nullptr, nullptr), nullptr);
}

TEST(PhantomDirectories, Reification) {
  auto file = NewFile("1");
  struct Case {
    const char* name;
    EntryPtr ancestor, alpha, beta;
    std::string alphaKind, betaKind;  // kind at "p"; "-" for none
    // The totals include the wrapping root: a phantom "p" that holds a file gives 2, while a side
    // without "p" gives 1.
    uint64_t alphaDirs, betaDirs;
  } cases[] = {
      {"phantom holding a file", nullptr, Phantom({{"f", file}}), nullptr, "directory", "-", 2, 1},
      {"phantoms holding only untracked", nullptr, Phantom({{"u", NewUntracked()}}), Phantom({{"u", NewUntracked()}}),
       "untracked", "untracked", 1, 1},
      {"ancestor directory keeps them", NewDirectory(), Phantom({{"u", NewUntracked()}}),
       Phantom({{"u", NewUntracked()}}), "directory", "directory", 2, 2},
      {"nested phantom with a link", nullptr, Phantom({{"i", Phantom({{"l", NewSymbolicLink("t")}})}}), nullptr,
       "directory", "-", 3, 1},
      {"phantom against a file", nullptr, Phantom({{"u", NewUntracked()}}), file, "untracked", "file", 1, 1},
      {"no phantom on either side", nullptr, NewDirectory({{"d", NewDirectory()}, {"u", NewUntracked()}}), file,
       "directory", "file", 3, 1},
  };
  for (const auto& c : cases) {
    auto wrap = [](EntryPtr e) { return e ? NewDirectory({{"p", e}}) : NewDirectory(); };
    auto alpha = wrap(c.alpha), beta = wrap(c.beta);
    auto alphaBefore = Copy(alpha.get(), EntryCopyBehavior::Full);
    // Without an ancestor entry the whole ancestor is null, not an empty root; with one, "p" is a
    // directory there and both phantoms stay directories.
    auto r = ReifyPhantomDirectories(c.ancestor ? wrap(c.ancestor) : nullptr, alpha, beta);
    auto kind = [](const EntryPtr& root) {
      auto p = root->Child("p");
      return p ? MarshalText(p->kind) : std::string("-");
    };
    EXPECT_EQ(kind(r.alpha), c.alphaKind) << c.name;
    EXPECT_EQ(kind(r.beta), c.betaKind) << c.name;
    EXPECT_EQ(r.alphaDirectories, c.alphaDirs) << c.name;
    EXPECT_EQ(r.betaDirectories, c.betaDirs) << c.name;
    EXPECT_TRUE(Equal(alpha.get(), alphaBefore.get(), true)) << c.name;
    // A phantom turned untracked must drop its children too.
    if (c.alphaKind == "untracked") {
      EXPECT_FALSE(r.alpha->Child("p")->contents.has_value()) << c.name;
    }
    EXPECT_FALSE(EnsureValid(r.alpha.get(), false)) << c.name;
  }
}

TEST(PermissionsModes, Text) {
  PermissionsMode m = PermissionsMode::Default;
  EXPECT_EQ(UnmarshalText("Portable", m).Message(), "unknown permissions mode specification: Portable");
  EXPECT_EQ(MarshalText(PermissionsMode::Default), "");
  EXPECT_FALSE(Supported(PermissionsMode::Default));
  EXPECT_FALSE(UnmarshalText("manual", m));
  EXPECT_EQ(m, PermissionsMode::Manual);
}

}  // namespace
}  // namespace norvak::sync::core
