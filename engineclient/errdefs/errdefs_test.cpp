/*
 * Checks how categories are attached, found through wrappers and chosen from HTTP statuses, and
 * how joined errors read. A table pairs each attaching function with its test function, and
 * TestsAs runs an error through the whole table, so one comparison shows both the expected
 * category and the absence of the others. Two small error types cover what the attaching functions
 * cannot produce: a type with a category of its own, and one that gives its cause through Cause
 * alone.
 */
#include "engineclient/errdefs/errdefs.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"

namespace norvak::engineclient::errdefs {
namespace {

struct Category {
  const char* name;
  std::function<base::Error(base::Error)> make;
  std::function<bool(const base::Error&)> is;
};

// Data loss has no attaching function and so no row; TestsAs asks for it separately. Results come
// out in table order.
const std::vector<Category>& Categories() {
  static const std::vector<Category> kAll = {
      {"not found", NotFound, IsNotFound},
      {"invalid parameter", InvalidParameter, IsInvalidParameter},
      {"conflict", Conflict, IsConflict},
      {"unauthorized", Unauthorized, IsUnauthorized},
      {"unavailable", Unavailable, IsUnavailable},
      {"forbidden", Forbidden, IsForbidden},
      {"system", System, IsSystem},
      {"not modified", NotModified, IsNotModified},
      {"not implemented", NotImplemented, IsNotImplemented},
      {"cancelled", Cancelled, IsCancelled},
      {"deadline", Deadline, IsDeadline},
      {"unknown", Unknown, IsUnknown},
  };
  return kAll;
}

// The categories an error tests as, by name.
std::vector<std::string> TestsAs(const base::Error& err) {
  std::vector<std::string> out;
  for (const auto& c : Categories()) {
    if (c.is(err)) out.push_back(c.name);
  }
  if (IsDataLoss(err)) out.push_back("data loss");
  return out;
}

TEST(Categories, EachConstructorMarksOnlyItsCategoryThroughAnyWrapping) {
  for (const auto& c : Categories()) {
    SCOPED_TRACE(c.name);
    auto cause = base::Error::New("boom");
    auto err = c.make(cause);
    EXPECT_EQ(err.Message(), "boom");
    // Attaching must not cut the chain: the original error can still be found beneath the wrapper.
    EXPECT_TRUE(base::Is(err, cause));
    // Comparing the whole list also fails when a second category answers true.
    EXPECT_EQ(TestsAs(err), std::vector<std::string>{c.name});
    // Wrapped by a prefix, by Errorf's %w, twice over: still the same category.
    auto deep = base::Wrap(base::Errorf("step: %w", base::Wrap(err, "inner")), "outer");
    EXPECT_EQ(deep.Message(), "outer: step: inner: boom");
    EXPECT_EQ(TestsAs(deep), std::vector<std::string>{c.name});
    EXPECT_FALSE(c.is(base::Error()));
    // Success must stay success, or a caller that passes its result straight through would turn it
    // into a failure.
    EXPECT_FALSE(c.make(base::Error()));
  }
}

TEST(Categories, AttachingKeepsAnExistingCategoryAndTheOutermostWins) {
  auto nf = NotFound(base::Error::New("gone"));
  EXPECT_EQ(NotFound(nf), nf);  // no second wrapper
  auto wrapped = base::Wrap(nf, "ctx");
  // The category sits below the prefix, yet the walk finds it, so the prefixed error comes back as
  // it is.
  EXPECT_EQ(NotFound(wrapped), wrapped);

  auto conflict = Conflict(base::Error::New("busy"));
  auto both = NotFound(conflict);
  // Both have the text "busy", so this holds only because equality does not go by the text.
  EXPECT_NE(both, conflict);
  EXPECT_EQ(TestsAs(both), std::vector<std::string>{"not found"});
  // The walk steps past the prefix "x" and returns the wrapper that carries the category, not the
  // error inside it.
  EXPECT_EQ(getImplementer(base::Wrap(both, "x")), both);
}

// An error from elsewhere that declares data loss itself.
struct lostData : base::ErrorImpl, ErrDataLoss {
  std::string Message() const override { return "lost"; }
};

// An error that names its cause through Cause only, as some libraries do.
struct causeOnly : base::ErrorImpl, Causer {
  // Unwrap is not overridden, so the walk can get to this error only through Cause.
  base::Error cause;
  explicit causeOnly(base::Error c) : cause(std::move(c)) {}
  std::string Message() const override { return "wrapper: " + cause.Message(); }
  base::Error Cause() const override { return cause; }
};

TEST(Categories, WalkUsesCauseAndStopsAtLists) {
  base::Error lost(std::make_shared<lostData>());
  // No wrapper was attached here; the type of the error beneath the prefix is enough.
  EXPECT_EQ(TestsAs(base::Wrap(lost, "reading")), std::vector<std::string>{"data loss"});
  // The walk takes two steps: causeOnly has no category, and its cause is the forbidden wrapper.
  base::Error via_cause(std::make_shared<causeOnly>(Forbidden(base::Error::New("no"))));
  EXPECT_TRUE(IsForbidden(via_cause));
  // A joined error ends the walk: its members' categories do not count.
  auto joined = base::Join({NotFound(base::Error::New("a")), base::Error::New("b")});
  EXPECT_FALSE(IsNotFound(joined));
  // The list is returned rather than its first member, although that member has a category.
  EXPECT_EQ(getImplementer(joined), joined);
}

TEST(FromStatusCode, Table) {
  struct Case {
    int status;
    const char* want;  // "" = unchanged
  };
  // Besides the codes with a case of their own, the rows probe the ranges and their edges: 399 is
  // unchanged, 499 is an invalid parameter, 599 is system and 600 is unknown.
  const Case cases[] = {
      {304, "not modified"},      {400, "invalid parameter"}, {401, "unauthorized"},   {403, "forbidden"},
      {404, "not found"},         {409, "conflict"},          {500, "system"},         {501, "not implemented"},
      {503, "unavailable"},       {200, ""},                  {302, ""},               {399, ""},
      {418, "invalid parameter"}, {499, "invalid parameter"}, {502, "system"},         {599, "system"},
      {600, "unknown"},           {101, "unknown"},           {0, "unknown"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    auto plain = base::Error::New("x");
    auto got = FromStatusCode(plain, tc.status);
    if (std::string(tc.want).empty()) {
      EXPECT_EQ(got, plain);
    } else {
      EXPECT_EQ(TestsAs(got), std::vector<std::string>{tc.want});
      EXPECT_EQ(got.Message(), "x");
    }
    // Whatever the status, even 500, an empty error must not become a failure.
    EXPECT_FALSE(FromStatusCode(base::Error(), tc.status));
  }
}

// These five categories pass through status 500 as the very same error, without a system wrapper
// on top.
TEST(FromStatusCode, ServerErrorKeepsAReasonThatIsAlreadyThere) {
  base::Error lost(std::make_shared<lostData>());
  for (const auto& err : {Cancelled(base::Error::New("c")), System(base::Error::New("s")),
                          Unknown(base::Error::New("u")), Deadline(base::Error::New("d")), lost}) {
    SCOPED_TRACE(err.Message());
    EXPECT_EQ(FromStatusCode(err, 500), err);
  }
  auto nf = NotFound(base::Error::New("n"));
  // Not found is not among the kept categories, so the system wrapper goes around it and wins.
  EXPECT_EQ(TestsAs(FromStatusCode(nf, 500)), std::vector<std::string>{"system"});
}

TEST(Join, Texts) {
  EXPECT_FALSE(Join({base::Error(), base::Error()}));
  // A single error gets no bullet, and the white space around its text is trimmed.
  EXPECT_EQ(Join({base::Error::New("only one\n")}).Message(), "only one");
  auto a = base::Error::New("first line\nsecond line");
  auto b = base::Error::New("other");
  auto joined = Join({a, base::Error(), b});
  // The empty error between the two leaves no blank bullet, and the second line of a is indented
  // under its own bullet.
  EXPECT_EQ(joined.Message(), "* first line\n\tsecond line\n* other");
  EXPECT_EQ(joined.UnwrapMulti(), (std::vector<base::Error>{a, b}));
  // The walk for categories stops at a list, but base::Is does look into its members.
  EXPECT_TRUE(base::Is(joined, b));
}

}  // namespace
}  // namespace norvak::engineclient::errdefs
