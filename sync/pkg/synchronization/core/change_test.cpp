/*
 * Exercises validation, trimming, diffing and application of changes on small literal trees. Trees
 * are built separately where equality by value matters, and compared by pointer where the code
 * must hand back or share the very same entry. The Apply cases also check that neither the base
 * nor a tree carried by a change is altered.
 */
#include "sync/pkg/synchronization/core/change.h"

#include <gtest/gtest.h>

namespace norvak::sync::core {
namespace {

TEST(Changes, Validity) {
  Change empty;
  EXPECT_FALSE(EnsureValid(&empty, true));
  EXPECT_EQ(EnsureValid(static_cast<const Change*>(nullptr), true).Message(), "nil change");
  Change bad{"x", nullptr, NewFile("")};
  EXPECT_EQ(EnsureValid(&bad, false).Message(), "invalid new entry: file with empty digest detected");

  Change create{"x", nullptr, NewFile("d")};
  Conflict noBeta{"x", {create}, {}};
  EXPECT_EQ(EnsureValid(&noBeta).Message(), "conflict has no changes to beta");
  // The beta change is invalid as well, but the missing alpha side is reported first.
  Conflict noAlpha{"x", {}, {Change{"x", nullptr, NewFile("")}}};
  EXPECT_EQ(EnsureValid(&noAlpha).Message(), "conflict has no changes to alpha");
  // Untracked content isn't synchronizable, yet a conflict may carry it.
  Conflict untracked{"x", {Change{"x", nullptr, NewUntracked()}}, {create}};
  EXPECT_FALSE(EnsureValid(&untracked));
  Conflict badBeta{"x", {create}, {bad}};
  EXPECT_EQ(EnsureValid(&badBeta).Message(),
            "invalid beta change detected: invalid new entry: file with empty digest detected");
}

TEST(Changes, SlimAndRootChecks) {
  auto dir = NewDirectory({{"a", NewFile("d")}});
  Change c{"p", nullptr, dir};
  auto s = c.Slim();
  EXPECT_FALSE(s.new_->contents.has_value());
  EXPECT_TRUE(c.new_->contents.has_value());

  EXPECT_FALSE((Change{"", nullptr, dir}).IsRootDeletion());
  EXPECT_TRUE((Change{"", dir, nullptr}).IsRootDeletion());
  EXPECT_FALSE((Change{"a", dir, nullptr}).IsRootDeletion());
  EXPECT_FALSE((Change{"", dir, nullptr}).IsRootTypeChange());
  EXPECT_TRUE((Change{"", dir, NewFile("d")}).IsRootTypeChange());
  // Both sides are directories, so replacing one by the other is no type change.
  EXPECT_FALSE((Change{"", dir, NewDirectory()}).IsRootTypeChange());
}

TEST(Changes, Diff) {
  // Each call builds new entries, so equal trees have to be recognized by content and not by
  // pointer.
  auto deepFile = [](std::string digest) {
    return NewDirectory({{"a", NewDirectory({{"b", NewFile(std::move(digest))}, {"same", NewFile("s")}})}});
  };
  auto dir = deepFile("1");
  struct Case {
    const char* name;
    std::string path;
    EntryPtr base, target;
    std::vector<std::string> wantPaths;
  } cases[] = {
      {"both null", "", nullptr, nullptr, {}},
      {"equal dirs", "", deepFile("1"), deepFile("1"), {}},
      {"created", "p", nullptr, dir, {"p"}},
      {"deep file at root", "", deepFile("1"), deepFile("2"), {"a/b"}},
      {"deep file below path", "x/y", deepFile("1"), deepFile("2"), {"x/y/a/b"}},
      {"file to link", "a", NewFile("1"), NewSymbolicLink("t"), {"a"}},
      {"dir to file", "", dir, NewFile("1"), {""}},
  };
  for (const auto& c : cases) {
    auto changes = Diff(c.path, c.base, c.target);
    std::vector<std::string> paths;
    for (const auto& ch : changes) paths.push_back(ch.path);
    EXPECT_EQ(paths, c.wantPaths) << c.name;
  }
  // A creation carries the target subtree itself, not a copy and not one change per descendant.
  auto created = Diff("p", nullptr, dir);
  EXPECT_EQ(created[0].old, nullptr);
  EXPECT_EQ(created[0].new_.get(), dir.get());
}

TEST(Changes, Apply) {
  auto base = NewDirectory({{"a", NewDirectory({{"f", NewFile("1")}})}, {"g", NewFile("2")}});
  // A full copy shares no entry with base, so it would reveal a write to a directory or a leaf of
  // base.
  auto before = Copy(base.get(), EntryCopyBehavior::Full);

  // Both shortcuts return a given tree by pointer: the base for no changes, the new root for a
  // single root change.
  auto same = Apply(base, {});
  EXPECT_EQ(same->get(), base.get());
  auto rootNew = NewFile("r");
  EXPECT_EQ(Apply(base, {Change{"", base, rootNew}})->get(), rootNew.get());

  // The base has no b, and Apply doesn't create missing parents.
  EXPECT_EQ(Apply(base, {Change{"b/x", nullptr, NewFile("3")}}).error().Message(), "unable to resolve parent path");
  // With a null base there is no directory to put a into, so the first change already fails.
  EXPECT_EQ(Apply(nullptr, {Change{"a", nullptr, NewFile("3")}, Change{"b", nullptr, nullptr}}).error().Message(),
            "unable to resolve parent path");
  // A path through a file cannot be reached and must not change the shared file.
  EXPECT_FALSE(Apply(base, {Change{"g/x", nullptr, NewFile("3")}}).ok());

  auto noop = Apply(base, {Change{"a/x", nullptr, nullptr}});
  ASSERT_TRUE(noop.ok());
  EXPECT_TRUE(Equal(noop->get(), base.get(), true));

  // The second change relies on the first having inserted n. Deleting a/f leaves a with an empty
  // map, which Equal treats like the missing map of NewDirectory().
  auto built = Apply(base, {Change{"n", nullptr, NewDirectory()}, Change{"n/b", nullptr, NewFile("4")},
                            Change{"a/f", NewFile("1"), nullptr}});
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_TRUE(Equal(built->get(),
                    NewDirectory({{"a", NewDirectory()}, {"g", NewFile("2")}, {"n", NewDirectory({{"b", NewFile("4")}})}})
                        .get(),
                    true));
  EXPECT_TRUE(Equal(base.get(), before.get(), true));

  // A directory inserted by one change and filled by the next must not alter the change's
  // own tree, which other lists still refer to.
  auto inserted = NewDirectory();
  auto filled = Apply(base, {Change{"m", nullptr, inserted}, Change{"m/x", nullptr, NewFile("5")}});
  ASSERT_TRUE(filled.ok());
  EXPECT_FALSE(inserted->contents.has_value());
}

}  // namespace
}  // namespace norvak::sync::core
