#include "common/pkg/errordef/errordef.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"

namespace norvak::errordef {
namespace {

using recovery::Recovery;

const Helper kErrs = NewHelper("test", {});
const Helper kFatal = NewHelper("migrations", ErrFatal);

RecoveryPtr MakeRecovery(std::vector<recovery::Action> actions = {}) {
  return std::make_shared<Recovery>("Id", "Title %{distroName}", "Message", std::move(actions),
                                    std::make_shared<recovery::Metadata>(recovery::Metadata{.DistroName = "Ubuntu"}));
}

TEST(HelperTest, NoErrorGivesNone) {
  EXPECT_FALSE(kErrs.Wrap({}, "m"));
  EXPECT_FALSE(kErrs.Wrapf({}, "m %d", 1));
  EXPECT_FALSE(kErrs.WithRecovery({}, MakeRecovery()));
  EXPECT_FALSE(kErrs.Obfuscate({}, [](std::string_view s) { return std::string(s) + "!"; }));
  EXPECT_FALSE(kErrs.Join({{}, {}}));
  EXPECT_FALSE(FindRecovery({}));
  EXPECT_FALSE(FindDesktopErr({}));
}

TEST(HelperTest, TextsAndChains) {
  base::Error cause = base::Error::New("T");
  struct {
    base::Error err;
    std::string want;
  } cases[] = {
      {kErrs.New("plain"), "plain"},
      {kErrs.Wrap(cause, "M"), "M: T"},
      {kErrs.Wrapf(cause, "M%d", 2), "M2: T"},
      {kErrs.Errorf("x %q: %w", "y", cause), "x \"y\": T"},
      {kFatal.Wrap(cause, "M"), "fatal: M: T"},
      {kErrs.Join({{}, cause, base::Error::New("U")}), "T\nU"},
      {NewNorvakDesktopError("c", cause), "T"},
      {NewNorvakDesktopError("c", {}), "<nil>"},
  };
  for (auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);

  // The result unwraps to the cause; the generic class is not part of the chain.
  EXPECT_TRUE(base::Is(kFatal.Wrap(cause, "M"), cause));
  EXPECT_FALSE(base::Is(kFatal.Wrap(cause, "M"), ErrFatal));
  EXPECT_EQ(kFatal.Wrap(cause, "M")->GenericError(), ErrFatal);
  EXPECT_TRUE(base::Is(kErrs.Errorf("x: %w", cause), cause));
  // Errorf with two causes wraps neither singly, but its text carries both.
  DesktopError two = kErrs.Errorf("%w and %w", cause, base::ErrEOF);
  EXPECT_FALSE(two.Unwrap() == cause);
  EXPECT_TRUE(kErrs.Is(two, base::ErrEOF));
  EXPECT_TRUE(base::Is(kErrs.Join({cause}), cause));
  EXPECT_EQ(kErrs.Unwrap(kErrs.Wrap(cause, "M")), cause);
  EXPECT_EQ(kErrs.New("x").Unwrap().Message(), "x");
  EXPECT_EQ(kErrs.As<norvakDesktopError>(base::Wrap(kErrs.New("x"), "outer"))->Component(), "test");
}

TEST(HelperTest, CreationPlaceAndStack) {
  int line = __LINE__ + 1;
  DesktopError e = kErrs.Wrap(base::ErrEOF, "reading");
  EXPECT_EQ(e->File(), "common/pkg/errordef/errordef_test.cpp");
  EXPECT_EQ(e->Line(), line);
  EXPECT_EQ(e->Component(), "test");
  EXPECT_GT(e->Time(), 0);
  line = __LINE__ + 1;
  DesktopError f = kErrs.Errorf("n=%d", 1);
  EXPECT_EQ(f->Line(), line);

  // The stack of the original error begins at the caller of the public operation.
  auto* stack = base::As<StackError>(e->OriginalError());
  ASSERT_NE(stack, nullptr);
  ASSERT_FALSE(stack->Stack().empty());
  EXPECT_NE(stack->Stack().front().Func.find("CreationPlaceAndStack"), std::string::npos)
      << stack->Stack().front().Func;
  EXPECT_EQ(base::As<StackError>(f->OriginalError()), nullptr);

  norvakDesktopError place;
  place.SetCreationPlace("/home/u/orlumo/common/pkg/x.cpp", 3);
  EXPECT_EQ(place.File(), "common/pkg/x.cpp");
  place.SetCreationPlace("/src/tree/common/pkg/x.cpp", 3);
  EXPECT_EQ(place.File(), "/src/tree/common/pkg/x.cpp");
}

// A utility that attributes its errors to its caller.
[[gnu::noinline]] DesktopError FailFor(const char* what) { return kErrs.New(what)->Helper(0); }

TEST(HelperTest, HelperRecordsTheCallersPlace) {
  int line = __LINE__ + 1;
  DesktopError e = FailFor("x");
  EXPECT_EQ(e->File(), "common/pkg/errordef/errordef_test.cpp");
  EXPECT_EQ(e->Line(), line);
}

TEST(HelperTest, WithRecovery) {
  base::Error cause = base::Error::New("T");
  DesktopError plain = kFatal.WithRecovery(cause, MakeRecovery());
  EXPECT_EQ(plain.Message(), "fatal: T");
  EXPECT_TRUE(plain->HasRecovery());
  EXPECT_FALSE(plain->HasRecoveryActions());
  EXPECT_EQ(plain.Unwrap(), cause);

  // An existing desktop error changes in place, and takes this helper's generic class (even none).
  DesktopError existing = kFatal.Wrap(cause, "M");
  int64_t time = existing->Time();
  int line = existing->Line();
  DesktopError same = kErrs.WithRecovery(existing, MakeRecovery({"Quit"}));
  EXPECT_EQ(same, existing);
  EXPECT_EQ(existing->Component(), "migrations");
  EXPECT_EQ(existing->Time(), time);
  EXPECT_EQ(existing->Line(), line);
  EXPECT_FALSE(existing->GenericError());
  EXPECT_EQ(existing.Message(), "M: T");
  EXPECT_TRUE(existing->Handled());
  EXPECT_TRUE(existing->HasRecoveryActions());
}

TEST(HelperTest, Obfuscate) {
  auto identity = [](std::string_view s) { return std::string(s); };
  auto mask = [](std::string_view s) { return base::ReplaceAll(s, "secret", "***"); };
  base::Error inner = base::Error::New("secret inner");
  DesktopError err = kErrs.WithRecovery(kErrs.Wrap(inner, "outer"), MakeRecovery());
  EXPECT_EQ(kErrs.Obfuscate(err, identity), err);

  base::Error got = kFatal.Obfuscate(err, mask);
  EXPECT_EQ(got.Message(), "fatal: outer: *** inner");
  auto* d = base::As<norvakDesktopError>(got);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Component(), "migrations");
  EXPECT_EQ(d->Recovery(), err->Recovery());
  EXPECT_TRUE(base::Is(got, inner));
  EXPECT_FALSE(base::Is(got, err));

  // A plain error without cause keeps no cause and has no recovery.
  base::Error plain_got = kErrs.Obfuscate(base::Error::New("a secret"), mask);
  EXPECT_EQ(plain_got.Message(), "a ***");
  EXPECT_FALSE(base::As<norvakDesktopError>(plain_got)->HasRecovery());
}

TEST(HelperTest, IsNotExistLooksOneStepIntoDesktopErrors) {
  base::Error enoent = base::PathErrno("open", "/x", ENOENT);
  EXPECT_TRUE(kErrs.IsNotExist(enoent));
  EXPECT_TRUE(kErrs.IsNotExist(kErrs.Wrap(enoent, "reading")));
  EXPECT_TRUE(kErrs.IsNotExist(NewNorvakDesktopError("c", enoent)));
  // No deeper than one step, as the platform's test.
  EXPECT_FALSE(kErrs.IsNotExist(kErrs.Wrap(base::Wrap(enoent, "inner"), "outer")));
  EXPECT_FALSE(kErrs.IsNotExist(base::Error::New("x")));
}

TEST(DebuggingDataTest, AddAndGet) {
  DesktopError e = kErrs.New("x");
  EXPECT_EQ(e->GetDebuggingData("k"), std::nullopt);
  e->AddDebuggingData("k", 1);
  e->AddDebuggingData("k", "two");
  EXPECT_EQ(e->GetDebuggingData("k"), base::json::Any("two"));
  EXPECT_EQ(e->GetDebuggingData("other"), std::nullopt);
}

TEST(FindRecoveryTest, Walks) {
  base::Error plain = base::Error::New("plain");
  DesktopError inner = kErrs.Wrap(plain, "inner");
  DesktopError outer = NewHelper("outer", {}).Wrap(inner, "outer");
  EXPECT_EQ(FindRecovery(outer), inner);
  kErrs.WithRecovery(outer, MakeRecovery());
  EXPECT_EQ(FindRecovery(outer), outer);
  // Through ordinary wrapping.
  EXPECT_EQ(FindRecovery(base::Wrap(outer, "ctx")), outer);
  EXPECT_EQ(FindDesktopErr(base::Wrap(inner, "ctx")), inner);

  DesktopError made = FindRecovery(plain);
  EXPECT_EQ(made.Message(), "plain");
  EXPECT_EQ(made->Component(), "");
  EXPECT_EQ(made->Time(), 0);
  EXPECT_EQ(made->Line(), 0);
  EXPECT_EQ(made->UserFriendlyErrorMessage(), (UserFriendlyMessage{"Something went wrong", "plain"}));

  // Joined: the answer for the last member, a new desktop error around a plain member.
  base::Error second = base::Error::New("second");
  DesktopError joined_answer = FindRecovery(base::Join({base::Wrap(inner, "a"), second}));
  EXPECT_NE(joined_answer, inner);
  EXPECT_EQ(joined_answer->OriginalError(), second);
  // A member with a recovery wins.
  DesktopError rescued = kErrs.WithRecovery(base::Error::New("r"), MakeRecovery());
  EXPECT_EQ(FindRecovery(base::Join({inner, rescued, second})), rescued);
  // FindDesktopErr searches members in order and stops at the joined error.
  EXPECT_EQ(FindDesktopErr(base::Join({second, inner, rescued})), inner);
  EXPECT_FALSE(FindDesktopErr(base::Join({second, plain})));
}

TEST(UserFriendlyErrorMessageTest, FillsRecoveryPlaceholders) {
  DesktopError e = kErrs.WithRecovery(base::Error::New("x"), MakeRecovery());
  EXPECT_EQ(e->UserFriendlyErrorMessage(), (UserFriendlyMessage{"Title Ubuntu", "Message"}));
}

}  // namespace
}  // namespace norvak::errordef
