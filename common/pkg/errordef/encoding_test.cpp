#include "common/pkg/errordef/encoding.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::errordef {
namespace {

const Helper kEngine = NewHelper("engine", {});
const Helper kWsl = NewHelper("wsl", ErrFatal);

base::Error Decoded(std::string_view json) {
  base::Error out;
  base::Error failure = UnmarshalJSON(json, out);
  EXPECT_FALSE(failure) << failure.Message();
  return out;
}

norvakDesktopError* Desktop(const base::Error& err) {
  return dynamic_cast<norvakDesktopError*>(const_cast<base::ErrorImpl*>(err.get()));
}

// The texts of every level of a chain, following single causes and joined members.
void Texts(const base::Error& err, std::vector<std::string>& out) {
  if (!err) return;
  out.push_back(err.Message());
  auto members = err.UnwrapMulti();
  for (const auto& m : members) Texts(m, out);
  if (members.empty()) Texts(err.Unwrap(), out);
}

std::map<std::string, base::json::Any> Section(const base::Error& err) {
  return Desktop(err)->BugsnagMetadata().at("Component");
}

TEST(EncodingTest, RoundTripKeepsChainAndDesktopFields) {
  base::Error root = base::Errno(ENOENT);
  DesktopError inner = kWsl.Wrap(base::Wrap(root, "opening distro"), "starting");
  inner->WithRecovery(recovery::WslDistroProxyNotRunning->WithMetadata({.DistroName = "Ubuntu"}));
  inner->AddDebuggingData("attempt", 3);
  DesktopError outer = kEngine.Wrap(base::Join({inner, base::Error::New("second")}), "engine failed");

  auto json = MarshalJSON(outer);
  ASSERT_TRUE(json.ok()) << json.error().Message();
  base::Error back = Decoded(*json);

  std::vector<std::string> want, got;
  Texts(outer, want);
  Texts(back, got);
  EXPECT_EQ(got, want);

  auto* o = Desktop(back);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->externalError);
  EXPECT_EQ(o->Component(), "engine");
  EXPECT_EQ(o->Time(), outer->Time());
  EXPECT_EQ(o->File(), "common/pkg/errordef/encoding_test.cpp");
  EXPECT_EQ(o->Line(), outer->Line());
  // The original error recorded a stack: it comes back as frame strings.
  auto* stack = dynamic_cast<const withStackError*>(o->OriginalError().get());
  ASSERT_NE(stack, nullptr);
  ASSERT_FALSE(stack->StackTrace().empty());
  EXPECT_NE(stack->StackTrace()[0].find("RoundTripKeepsChainAndDesktopFields"), std::string::npos);
  EXPECT_NE(stack->StackTrace()[0].find("\n\t"), std::string::npos);

  auto members = o->Unwrap().UnwrapMulti();
  ASSERT_EQ(members.size(), 2u);
  auto* i = Desktop(members[0]);
  ASSERT_NE(i, nullptr);
  EXPECT_FALSE(i->externalError);  // only the first desktop error is marked
  EXPECT_EQ(i->GenericError(), ErrFatal);  // identity, not just text
  EXPECT_EQ(i->GetDebuggingData("attempt"), base::json::Any(3));
  ASSERT_TRUE(i->HasRecovery());
  EXPECT_EQ(i->Recovery()->GetId(), "");  // the identifier does not travel
  EXPECT_EQ(i->Recovery()->ActionLabels()[1], "Skip Ubuntu WSL distro");
  EXPECT_EQ(i->UserFriendlyErrorMessage().Title, "Norvak Desktop - Ubuntu");
  // The message wrapper is rebuilt with its single cause.
  EXPECT_EQ(i->Unwrap().Message(), "opening distro: no such file or directory");
  EXPECT_EQ(i->Unwrap().Unwrap().Message(), "no such file or directory");
}

TEST(EncodingTest, ExactEncodings) {
  base::Error plain = base::Error::New("boom");
  struct {
    base::Error err;
    std::string want;
  } cases[] = {
      {{}, ""},
      {plain, R"({"type":"*base.PlainError","description":"boom"})"},
      {base::Wrap(plain, "ctx"), R"({"type":"*base.WrappedError","error":{"type":"*base.PlainError","description":"boom"},"message":"ctx"})"},
      // A wrapper that adds nothing has no message.
      {base::Errorf("%w", plain), R"({"type":"*base.WrappedError","error":{"type":"*base.PlainError","description":"boom"}})"},
      {base::Join({plain, base::ErrEOF}),
       R"({"type":"*base.JoinedError","errors":[{"type":"*base.PlainError","description":"boom"},{"type":"*base.PlainError","description":"EOF"}]})"},
      // FindRecovery's stand-in for a plain error: no place, no time, but component and original.
      {FindRecovery(plain),
       R"({"type":"*errordef.norvakDesktopError","component":"","originalError":{"type":"*base.PlainError","description":"boom"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.err).value_or("?"), c.want);

  // Decoding the place-less desktop encoding: current time, line 0, file "<nil>".
  base::Error back = Decoded(*MarshalJSON(FindRecovery(plain)));
  ASSERT_NE(Desktop(back), nullptr);
  EXPECT_EQ(Desktop(back)->File(), "<nil>");
  EXPECT_EQ(Desktop(back)->Line(), 0);
  EXPECT_GT(Desktop(back)->Time(), 0);
  EXPECT_EQ(back.Message(), "boom");
}

// What a client is shown keeps the chain and its texts but not where each error was made.
TEST(EncodingTest, WithoutStacksTheChainAndTextsStay) {
  DesktopError made = kEngine.Wrap(kWsl.New("deep"), "outer");
  const std::string full = MarshalError(made);
  ASSERT_NE(full.find("\"stacktrace\""), std::string::npos) << full;
  const std::string shown = MarshalErrorWithoutStacks(made);
  EXPECT_EQ(shown.find("stacktrace"), std::string::npos) << shown;
  // Decoded, a recorded stack is a level of its own that wraps its error: without it every
  // level that has a text of its own is there.
  std::vector<std::string> want, got;
  Texts(Decoded(full), want);
  want.erase(std::unique(want.begin(), want.end()), want.end());
  Texts(Decoded(shown), got);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Decoded(shown).Message(), made.Message());
  ASSERT_NE(Desktop(Decoded(shown)), nullptr);
  EXPECT_EQ(Desktop(Decoded(shown))->Component(), "engine");
  EXPECT_EQ(MarshalErrorWithoutStacks({}), "");
}

TEST(EncodingTest, EncodingFailureFallsBackToFixedText) {
  DesktopError e = kEngine.New("x");
  e->AddDebuggingData("bad", std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(MarshalJSON(e).ok());
  std::string text = MarshalError(e);
  EXPECT_EQ(text, kFailedToMarshal);
  EXPECT_EQ(text.size(), 61u);
  EXPECT_EQ(Decoded(text).Message(), "failed to marshal error");
  EXPECT_EQ(MarshalError({}), "");
}

TEST(EncodingTest, DecodingEdgeCases) {
  // A joined encoding without members is no error.
  EXPECT_FALSE(Decoded(R"({"type":"*base.JoinedError","errors":[]})"));
  // A recovery given as a bare string.
  base::Error r = Decoded(
      R"({"type":"*errordef.norvakDesktopError","component":"k","originalError":{"description":"x"},"recovery":"just text"})");
  ASSERT_TRUE(Desktop(r) && Desktop(r)->HasRecovery());
  EXPECT_EQ(Desktop(r)->Recovery()->Title, "failed to unmarshal recovery");
  EXPECT_EQ(Desktop(r)->Recovery()->Message, "just text");
  // Unknown tags with "error" and "message" rebuild a wrapping error; stacks become withStackError.
  base::Error w = Decoded(R"({"type":"*x.Other","error":{"description":"c"},"message":"m","stacktrace":["f\n\tf.cpp:1"]})");
  EXPECT_EQ(w.Message(), "m: c");
  ASSERT_NE(dynamic_cast<const withStackError*>(w.get()), nullptr);
  EXPECT_EQ(Decoded(R"({"type":"*errordef.stackWrapper","error":{"description":"c"}})").Message(), "c");
  // A withStackError encodes under its own tag, with neither message nor stack.
  EXPECT_EQ(MarshalJSON(w).value_or("?").substr(0, 40), R"({"type":"*errordef.withStackError","erro)");
  EXPECT_EQ(MarshalJSON(w).value_or("?").find("stacktrace"), std::string::npos);

  const char* bad[] = {
      "not json",
      "[]",
      "null",
      R"({"type":"x"})",
      R"({"type":"*base.JoinedError","errors":[1]})",
      R"({"type":"*base.JoinedError"})",
      R"({"description":"x","stacktrace":[1]})",
      R"({"type":"*errordef.norvakDesktopError","originalError":"text"})",
      R"({"type":"*errordef.norvakDesktopError","originalError":null,"creationTime":"soon"})",
      R"({"type":"*errordef.norvakDesktopError","originalError":null,"creationTime":1e300})",
      R"({"type":"*errordef.norvakDesktopError","originalError":null,"recovery":7})",
      R"({"type":"*base.WrappedError","error":{"description":"c"},"message":5})",
  };
  for (const char* in : bad) {
    base::Error out = base::Error::New("stale");
    base::Error failure = UnmarshalJSON(in, out);
    EXPECT_TRUE(failure) << in;
    EXPECT_TRUE(failure.Message().starts_with("unmarshaling error: ")) << failure.Message();
    EXPECT_FALSE(out) << in;
  }
}

TEST(ErrorFileTest, StatusesAndContent) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("errfile-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string path = (dir / std::string(kErrorFileName)).string();
  DesktopError bad = kEngine.New("nan");
  bad->AddDebuggingData("v", std::numeric_limits<double>::infinity());

  EXPECT_EQ(WriteErrorToFile(kEngine.New("x"), ""), kErrorFileNoPath);
  EXPECT_EQ(WriteErrorToFile({}, ""), kErrorFileNoPath);
  DesktopError x = kEngine.New("x");
  EXPECT_EQ(WriteErrorToFile(x, path), kErrorFileWritten);
  EXPECT_EQ(read(path), *MarshalJSON(x));  // exactly the encoding, no line break
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Decoded(read(path)).Message(), "x");

  // Replacing: nothing of a longer old content stays; no error gives an empty file.
  std::ofstream(path) << std::string(4096, 'z');
  EXPECT_EQ(WriteErrorToFile(x, path), kErrorFileWritten);
  EXPECT_EQ(read(path), *MarshalJSON(x));
  EXPECT_EQ(WriteErrorToFile({}, path), kErrorFileWritten);
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(WriteErrorToFile(bad, path), kErrorFileEncodingFailed);
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(WriteErrorToFile(kEngine.New("x"), (dir / "missing" / "f.json").string()), kErrorFileWriteFailed);
  std::filesystem::remove_all(dir);
}

TEST(BugsnagTest, ComponentPathPlacesAndRecovery) {
  const Helper a = NewHelper("A", {});
  const Helper b = NewHelper("B", {});
  const Helper c = NewHelper("C", {});
  DesktopError innermost = c.New("root");
  innermost->AddDebuggingData("distro", "Ubuntu");
  innermost->WithRecovery(recovery::VMHasShutdown);  // no actions
  DesktopError middle = b.Wrap(innermost, "mid");
  middle->WithRecovery(recovery::KubectlLocked);
  DesktopError same = b.Wrap(middle, "again");  // repeats its predecessor's component
  DesktopError top = a.Wrap(same, "top");

  auto s = Section(top);
  EXPECT_EQ(s["id"], "A:B:C");
  EXPECT_EQ(s["hasRecovery"], true);
  EXPECT_EQ(s["recoveryId"], "VMHasShutdown");  // innermost recovery wins
  EXPECT_EQ(s["recoveryTitle"], "VM has shutdown");
  // ...but the inner recovery has no actions, so the outer one's labels remain.
  EXPECT_EQ(s["recoveryActions"], base::json::Any({"Unlock", "Wait in the background"}));
  EXPECT_EQ(s["file"], "common/pkg/errordef/encoding_test.cpp");
  std::string f = "common/pkg/errordef/encoding_test.cpp:";
  EXPECT_EQ(s["lines"], f + std::to_string(innermost->Line()) + "\n" + f + std::to_string(middle->Line()) + "\n" + f +
                            std::to_string(same->Line()) + "\n" + f + std::to_string(top->Line()));
  EXPECT_EQ(s["distro"], "Ubuntu");

  // Time in Go's default form, trailing zeros of the fraction dropped.
  Desktop(innermost)->creationTime = 1741944413589790000;
  EXPECT_EQ(Section(top)["time"], "2025-03-14 09:26:53.58979 +0000 UTC");
  Desktop(innermost)->creationTime = 1741944413000000000;
  EXPECT_EQ(Section(top)["time"], "2025-03-14 09:26:53 +0000 UTC");

  // Debugging data "id" replaces the component path.
  innermost->AddDebuggingData("id", "custom");
  EXPECT_EQ(Section(top)["id"], "custom");

  // Without any recovery, none of the recovery keys.
  auto bare = Section(a.Wrap(base::Error::New("x"), "y"));
  EXPECT_EQ(bare["hasRecovery"], false);
  EXPECT_EQ(bare.count("recoveryTitle") + bare.count("recoveryId") + bare.count("recoveryActions"), 0u);
}

TEST(BugsnagTest, DecodedChainRestartsComponentPath) {
  const Helper vm = NewHelper("vm", {});
  DesktopError remote = NewHelper("guest", {}).Wrap(vm.New("down"), "lost");
  base::Error decoded = Decoded(*MarshalJSON(remote));
  DesktopError local = NewHelper("backend", {}).Wrap(decoded, "state");
  // The external error starts the path again with its own component.
  EXPECT_EQ(Section(local)["id"], "guest:vm");
  // A recovery from the file has lost its identifier: no "recoveryId", the texts stay.
  DesktopError withRec = vm.New("x");
  withRec->WithRecovery(recovery::HyperVError);
  auto s = Section(Decoded(*MarshalJSON(withRec)));
  EXPECT_EQ(s.count("recoveryId"), 0u);
  EXPECT_EQ(s["recoveryTitle"], "Norvak Desktop - Hyper-V setup error");
  EXPECT_EQ(s["recoveryActions"], base::json::Any({"Restart", "Quit"}));
}

}  // namespace
}  // namespace norvak::errordef
