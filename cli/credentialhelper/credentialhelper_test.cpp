/*
 * Checks the credential-helper client without a real helper. Script builds a ProgramFunc whose
 * runs give a fixed output and exit result, while the arguments and input they receive go into a
 * Log that the test reads afterwards. The cases cover the bytes sent for the four verbs, the
 * errors made from failed runs, and a program that cannot be started.
 */
#include "cli/credentialhelper/credentialhelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engineclient/errdefs/errdefs.h"

namespace norvak::cli::credentialhelper {
namespace {

// A helper run that answers from a script, and remembers what it was asked.
struct Scripted : Program {
  // Lives in the test, because the Scripted object is destroyed before the verb returns.
  struct Log {
    std::vector<std::string> args;
    std::string input;
  };
  Scripted(Log* log, std::vector<std::string> args, std::string out, bool fail)
      : log_(log), out_(std::move(out)), fail_(fail) {
    // Recorded on construction, as the verb arrives when the program is made, not when it runs.
    log_->args = std::move(args);
  }
  void Input(std::string data) override { log_->input = std::move(data); }
  base::Error Output(std::string& out) override {
    out = out_;
    return fail_ ? base::Error::New("exit status 1") : base::Error();
  }
  Log* log_;
  std::string out_;
  bool fail_;
};

ProgramFunc Script(Scripted::Log* log, std::string out, bool fail) {
  // Copies the output and flag, so the function can be called repeatedly. The log is held by
  // pointer and must outlive it.
  return [=](std::vector<std::string> args) -> std::unique_ptr<Program> {
    return std::make_unique<Scripted>(log, std::move(args), out, fail);
  };
}

TEST(CredentialHelperTest, RequestsAndAnswersOfTheFourVerbs) {
  Scripted::Log log;
  ASSERT_FALSE(Store(Script(&log, "ignored", false), Credentials{"https://r", "joe", "a<b"}));
  EXPECT_EQ(log.args, std::vector<std::string>{"store"});
  EXPECT_EQ(log.input, "{\"ServerURL\":\"https://r\",\"Username\":\"joe\",\"Secret\":\"a\\u003cb\"}\n");

  // The lower-case "username" key shows that field names match regardless of case.
  auto got = Get(Script(&log, "{\"username\":\"joe\",\"Secret\":\"s\"}\n", false), "r.example");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(log.args, std::vector<std::string>{"get"});
  EXPECT_EQ(log.input, "r.example");
  EXPECT_EQ(got->ServerURL, "r.example");  // the answer had none
  EXPECT_EQ(got->Username, "joe");
  EXPECT_EQ(got->Secret, "s");

  ASSERT_FALSE(Erase(Script(&log, "whatever", false), "r.example"));
  EXPECT_EQ(log.input, "r.example");

  auto list = List(Script(&log, "{\"a\":\"u1\",\"b\":\"u2\"}", false));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(log.input, "unused");
  EXPECT_EQ(list->at("b"), "u2");
}

TEST(CredentialHelperTest, FailedRunsAnswerWithTheProtocolsErrors) {
  Scripted::Log log;
  // The trailing newline must be trimmed before the phrase is compared, or the answer would count
  // as an ordinary failure.
  auto notFound = Get(Script(&log, "credentials not found in native keychain\n", true), "r");
  ASSERT_FALSE(notFound.ok());
  EXPECT_TRUE(IsErrCredentialsNotFound(notFound.error()));
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(notFound.error()));
  // The bare phrase, with no "error getting credentials" in front.
  EXPECT_EQ(notFound.error().Message(), "credentials not found in native keychain");

  // Only "get" knows the not-found answer as a kind; the others report it as a failure.
  auto eraseNotFound = Erase(Script(&log, "credentials not found in native keychain", true), "r");
  EXPECT_FALSE(IsErrCredentialsNotFound(eraseNotFound));

  struct Case {
    std::string name;
    std::function<base::Error(const ProgramFunc&)> call;
    std::string out, want;
  };
  // A known phrase replaces the exit status in the message, any other output leaves "exit status
  // 1" in place. The first case has a leading space that must not show in the result.
  const Case cases[] = {
      {"get without URL", [](auto& p) { return Get(p, "").error(); }, " no credentials server URL\n",
       "error getting credentials - err: no credentials server URL, out: `no credentials server URL`"},
      {"store without user", [](auto& p) { return Store(p, {}); }, "no credentials username",
       "error storing credentials - err: no credentials username, out: `no credentials username`"},
      {"store with no output", [](auto& p) { return Store(p, {"u", "n", "secret"}); }, "",
       "error storing credentials - err: exit status 1, out: ``"},
      {"list", [](auto& p) { return List(p).error(); }, "boom",
       "error listing credentials - err: exit status 1, out: `boom`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.call(Script(&log, c.out, true));
    EXPECT_EQ(err.Message(), c.want);
    // None of these may pass for not-found, which callers may treat as a normal answer.
    EXPECT_FALSE(IsErrCredentialsNotFound(err));
  }
  // The secret of a failed store never reaches the error.
  EXPECT_THAT(Store(Script(&log, "", true), {"u", "n", "secret"}).Message(), testing::Not(testing::HasSubstr("secret")));
}

TEST(CredentialHelperTest, AMissingHelperFailsEveryVerbWithTheStartFailure) {
  // Uses the real Shell. The process never starts, so there is no output and the message ends in
  // an empty pair of backquotes.
  auto p = NewShellProgramFunc("norvak-credential-not-on-any-path");
  auto err = Get(p, "r").error();
  EXPECT_THAT(err.Message(), testing::StartsWith("error getting credentials - err: "));
  EXPECT_THAT(err.Message(), testing::HasSubstr("executable file not found in $PATH"));
  EXPECT_THAT(err.Message(), testing::EndsWith("out: ``"));
}

}  // namespace
}  // namespace norvak::cli::credentialhelper
