/*
 * Tests the choice of a release from an appcast, the decoding of the appcast and the condition
 * language that decides whether a release fits the host. The selection cases build a made-up host
 * and a few releases with the helpers, run them through a Parser and compare the returned state
 * and checksum. The condition cases go through HostSupport or compile and evaluate an expression
 * directly. Hosts and appcasts are made in memory, so the results do not depend on the machine
 * that runs the tests.
 */
#include "common/cmd/corehost/internal/update/appcast.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/update/expr.h"

namespace norvak::corehost::update {
namespace {

system::OsInfo windowsHost(std::string build = "22631", std::string edition = "Professional") {
  system::OsInfo i;
  i.Name = "windows";
  i.BuildNumber = std::move(build);
  i.Edition = std::move(edition);
  return i;
}

// Parser takes the host twice, once behind the condition check and once as a plain value. Filling
// both from one argument keeps a case from mixing two systems.
Parser parserFor(system::OsInfo host) {
  return Parser(HostSupport([host] { return base::Result<system::OsInfo>(host); }), host);
}

// For build "110" this gives version 4.110.0, a full installer of length 1000 with checksum "abc",
// and deltas from builds 99 and 100. A running build of 100 thus finds a delta, while 98 finds
// none.
Item item(std::string build, std::string minOS = "", std::string visibility = "public") {
  Item i;
  i.BuildNumber = build;
  i.AppVersion = "4." + build + ".0";
  i.Visibility = std::move(visibility);
  i.MinOSVersion = std::move(minOS);
  Artifact exe;
  exe.Type = "exe";
  exe.URL = "https://host/" + build + "/Installer.exe";
  exe.Length = "1000";
  exe.Checksum = "abc";
  exe.Deltas = {{"https://host/" + build + "/delta-99", "99", "10"}, {"https://host/" + build + "/delta-100", "100", "20"}};
  Artifact deb;
  deb.Type = "deb";
  deb.URL = "https://host/" + build + "/pkg.deb";
  // The deb stands first on purpose of the cases: a selection that took the first artifact without
  // looking at its type would return the wrong URL for a Windows host.
  i.Artifacts = {deb, exe};
  i.Highlights = {{"notes", "What is new in " + build}};
  return i;
}

// The selection over the first two items: which one, and when the host's system decides.
TEST(AppcastSelection, TheTableOfCases) {
  struct Case {
    std::string name;
    std::vector<Item> items;
    // With builds 110 and 120 offered to a running 100, false yields 110 and true yields 120.
    bool acceptNewest;
    std::string runningBuild;
    std::string status;
    std::string target;
    // Left empty where the status alone matters; the text is then not compared.
    std::string message = "";
  } cases[] = {
      {"no items", {}, false, "100", "updateError", "", "failed to find update: no items found in appcast"},
      {"first item", {item("110"), item("120")}, false, "100", "updateAvailable", "110"},
      {"newest accepted", {item("110"), item("120")}, true, "100", "updateAvailable", "120"},
      {"newest needs a newer system: the first", {item("110"), item("120", "BuildNumber >= 99999")}, true, "100",
       "updateAvailable", "110"},
      {"newest not newer: no fall back", {item("110"), item("100")}, true, "100", "upToDate", ""},
      {"first not supported", {item("110", "BuildNumber >= 99999")}, false, "100", "osNotSupported", ""},
      {"single = reads as ==", {item("110", "BuildNumber = 22631")}, false, "100", "updateAvailable", "110"},
      {"True at a word start", {item("110", "True && !False")}, false, "100", "updateAvailable", "110"},
      {"a number is no answer", {item("110", "BuildNumber")}, false, "100", "updateError", "",
       "failed to find update: failed to cast os supported evaluation result as bool, result is: 22631"},
      {"an expression that does not compile", {item("110", "BuildNumber >=")}, false, "100", "updateError", ""},
      {"empty visibility", {item("110", "", "")}, false, "100", "upToDate", ""},
      {"running build not a number", {item("110")}, false, "dev", "updateError", ""},
      {"target build not a number", {item("11x")}, false, "100", "updateError", "",
       "failed to find update: failed to parse target build number: strconv.Atoi: parsing \"11x\": invalid syntax"},
  };
  // This host reports build 22631, so a condition asking for at least 99999 fails on it.
  const Parser p = parserFor(windowsHost());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Appcast a;
    a.Items = c.items;
    auto got = p.Parse(a, {c.runningBuild, "4.0.0"}, c.acceptNewest, false).state;
    EXPECT_EQ(got.UpdateStatus, c.status) << got.ErrorMessage;
    EXPECT_EQ(got.TargetBuild, c.target);
    if (!c.message.empty()) {
      EXPECT_EQ(got.ErrorMessage, c.message);
    }
    // The running build is reported back in the failing cases too, even when it is not a number,
    // such as "dev".
    EXPECT_EQ(got.CurrentBuild, c.runningBuild);
  }
}

TEST(AppcastSelection, TheDeltaFromTheRunningBuildWithTheFullInstallerAsFallback) {
  const Parser p = parserFor(windowsHost());
  Appcast a;
  a.Items = {item("110")};
  auto got = p.Parse(a, {"100", "4.0.0"}, false, false);
  EXPECT_EQ(got.state.TargetUrl, "https://host/110/delta-100");
  EXPECT_EQ(got.state.TargetLength, "20");
  EXPECT_EQ(got.state.FallbackUrl, "https://host/110/Installer.exe");
  EXPECT_EQ(got.state.Highlights, "What is new in 110");
  EXPECT_EQ(got.checksum, "") << "the full installer's digest is not the delta's";
  // No delta starts at build 98, so the full installer becomes the target itself: its own length
  // and checksum apply and there is nothing left to fall back to.
  got = p.Parse(a, {"98", "4.0.0"}, false, false);
  EXPECT_EQ(got.state.TargetUrl, "https://host/110/Installer.exe");
  EXPECT_EQ(got.state.TargetLength, "1000");
  EXPECT_EQ(got.state.FallbackUrl, "");
  EXPECT_EQ(got.checksum, "abc");
}

TEST(AppcastSelection, EditionsAndLinuxPackageTypes) {
  HostSupport core([] { return base::Result<system::OsInfo>(windowsHost("22631", "Core")); });
  EXPECT_FALSE(*core.IsOSSupported("EditionID != Core"));
  // 22631 < 100 is false, so the edition alone must make the whole condition true.
  EXPECT_TRUE(*core.IsOSSupported("EditionID == Core || BuildNumber < 100"));
  EXPECT_TRUE(*core.IsOSSupported(""));
  // An unknown name gives an error and not a plain false, which keeps a broken condition apart
  // from an unsupported host.
  EXPECT_FALSE(core.IsOSSupported("Nope == 1").ok());
  // The last vendor has no package type: the expected answer is an empty string, not some default
  // type.
  for (auto [vendor, type] : {std::pair{"ubuntu", "deb"}, {"fedora", "rpm"}, {"arch", "zst"}, {"gentoo", ""}}) {
    system::OsInfo linux;
    linux.Name = "linux";
    linux.Vendor = vendor;
    EXPECT_EQ(parserFor(linux).findArtifact(), type) << vendor;
  }
  EXPECT_EQ(parserFor(windowsHost()).findArtifact(), "exe");
}

TEST(AppcastParse, KeysInAnyCase) {
  auto a = ParseAppcast(R"({"items":[{"appVersion":"4.1","buildNumber":"5","visibility":"x",)"
                        R"("artifacts":[{"url":"u","type":"exe","deltas":[{"deltaFrom":"4","url":"d"}]}]}],"extra":1})");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_EQ(a->Items.size(), 1u);
  EXPECT_EQ(a->Items[0].AppVersion, "4.1");
  EXPECT_EQ(a->Items[0].Artifacts[0].Deltas[0].DeltaFrom, "4");
  // Valid JSON is not enough: the top level has to be an object.
  EXPECT_FALSE(ParseAppcast("[]").ok());
}

TEST(Expression, PrecedenceParenthesesAndKinds) {
  struct Case {
    std::string text;
    std::string result;  // empty: fails
  } cases[] = {
      {"1 < 2 && 3 >= 3", "true"}, {"!(1 == 1) || 'a' != \"b\"", "true"}, {"true && false || true", "true"},
      {"true && (false || false)", "false"}, {"x < 2", ""}, {"1 < 'a'", ""}, {"((1)", ""}, {"1 2", ""},
      {"BuildNumber >= 22000", "true"}, {"99999999999999999999 > 1", ""},
  };
  for (const auto& c : cases) {
    auto e = expr::Expression::Compile(c.text);
    // A compile error is carried over into v, so an empty expected result covers a failure in
    // either stage, compiling or evaluating.
    base::Result<expr::Value> v = e.ok() ? e->Evaluate({{"BuildNumber", int64_t(22631)}}) : base::Result<expr::Value>(e.error());
    if (c.result.empty()) {
      EXPECT_FALSE(v.ok()) << c.text;
    } else {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
      EXPECT_EQ(expr::String(*v), c.result) << c.text;
    }
  }
  // The parentheses balance, so the syntax gives no ground for refusal; nesting this deep has to
  // end as a compile error.
  EXPECT_FALSE(expr::Expression::Compile(std::string(1000, '(') + "1" + std::string(1000, ')')).ok());
}

}  // namespace
}  // namespace norvak::corehost::update
