/*
 * Checks how error values behave: the empty error that stands for success, chains built with Wrap,
 * Join and WrapErrors, errno errors that carry a path, and a failed Result whose value is read. Is
 * looks for one particular error in a chain, while As looks for a type, for which CodeError serves
 * as the typed cause. Reads of a failed Result run under Recover, so that each panic can be
 * examined.
 */
#include "base/error.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/result.h"

namespace norvak::base {
namespace {

struct CodeError : ErrorImpl {
  int code;
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "<nil>");
  // Wrapping success gives success again, so a return value can be wrapped without testing it
  // first.
  EXPECT_FALSE(Wrap(e, "x"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, WrapIsAndAsThroughChainsAndJoins) {
  Error sentinel = Error::New("sentinel");
  Error typed(std::make_shared<CodeError>(7));
  Error wrapped = Wrap(Wrap(sentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("sentinel")));  // identity, not text

  Error joined = Join({Error(), wrapped, Wrap(typed, "typed")});
  // The empty first entry leaves no blank line in the text.
  EXPECT_EQ(joined.Message(), "outer: inner: sentinel\ntyped: code 7");
  EXPECT_TRUE(Is(joined, sentinel));
  auto* ce = As<CodeError>(joined);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(As<CodeError>(wrapped), nullptr);

  Error multi = WrapErrors("both", {sentinel, typed});
  EXPECT_TRUE(Is(multi, sentinel));
  EXPECT_NE(As<CodeError>(multi), nullptr);
}

TEST(Error, ErrnoAndPathErrors) {
  Error e = PathErrno("open", "/x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_FALSE(IsNotExist(Wrap(e, "deeper")));  // like os.IsNotExist, one level only
  EXPECT_TRUE(Is(PathErrno("open", "/y", EACCES), ErrPermission));
}

TEST(Result, EmptyErrorBecomesAnInternalFailure) {
  // A Result made from an error must not pass for a success, even when that error is empty.
  Result<int> r{Error()};
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(r.error());
  EXPECT_NE(r.error().Message().find("internal error"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.value_or(7), 7);
}

TEST(Result, ReadingTheValueOfAFailureIsAPanic) {
  const Error cause = Error::New("boom");
  Result<std::string> failed{cause};
  const Result<std::string>& failed_const = failed;
  // The entries share failed, which is read again after the loop, so the moved read must leave its
  // error in place.
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"value", [&] { (void)failed.value(); }},
      {"const value", [&] { (void)failed_const.value(); }},
      {"moved value", [&] { (void)std::move(failed).value(); }},
      {"star", [&] { (void)*failed; }},
      {"arrow", [&] { (void)failed->size(); }},
      {"empty error", [] { (void)Result<int>(Error()).value(); }},
  };
  for (const auto& [name, read] : reads) {
    auto panic = Recover(read);
    ASSERT_TRUE(panic.has_value()) << name;
    EXPECT_NE(panic->Message().find("value of a failed result"), std::string::npos) << name << ": " << panic->Message();
  }
  // The panic hands on the cause itself, found by identity and not by its text.
  EXPECT_TRUE(Is(Recover([&] { (void)failed.value(); })->error(), cause));
}

}  // namespace
}  // namespace norvak::base
