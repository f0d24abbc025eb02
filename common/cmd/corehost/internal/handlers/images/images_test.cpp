/*
 * Tests the image digest route with both of its sources under control: a shell script placed first
 * on the search path plays the image tools, and a fixture engine answers distribution inspections.
 * The two give different digests, a row of "a" from the tools and a row of "e" from the engine, so
 * the answer shows which source was used. Environment variables steer the script and fixture
 * fields steer the engine and the credentials. A separate table checks the output parser without
 * any server.
 */
#include "common/cmd/corehost/internal/handlers/images/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::corehost::handlers::images {
namespace {

using JSON = base::json::Any;
namespace httptest = httpclient::httptest;

// Gives out one fixed credential and notes which registry hosts it was asked for. Setting err
// makes later lookups fail; the host is noted even then.
class fixedAuth : public RegistryAuth {
 public:
  base::Result<std::string> GetRegistryAuth(const base::Context&, const std::string& domain) override {
    domains.push_back(domain);
    if (err) return err;
    return std::string("ZW5jb2RlZA==");
  }
  std::vector<std::string> domains;
  base::Error err;
};

// The image tools are a stand-in on the search path that prints $TOOLS_OUT, or fails with
// $TOOLS_ERR; the engine is a fixture of our own that answers distribution inspections.
class ImageDigestRoute : public testing::RouteTest {
 protected:
  // Everything the handler depends on is set up before the server starts: the script must be on
  // the search path and the engine running when the first request comes in.
  void SetUp() override {
    RouteTest::SetUp();
    bin = root_ + "/bin";
    std::filesystem::create_directories(bin);
    // The stream is a temporary, so the script is written out and closed at the end of this
    // statement, before it is made executable and run. It saves its arguments to a file, then
    // either prints TOOLS_ERR to stderr and exits with 1, or prints TOOLS_OUT with its backslash
    // escapes expanded.
    std::ofstream(bin + "/norvak") << "#!/bin/sh\necho \"$@\" > '" << root_ << "/args'\n"
                                   << "[ -n \"$TOOLS_ERR\" ] && { echo \"$TOOLS_ERR\" >&2; exit 1; }\n"
                                   << "printf '%b' \"$TOOLS_OUT\"\n";
    chmod((bin + "/norvak").c_str(), 0755);
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    // Putting the folder first makes the script win over a real command of the same name, while
    // the rest of the path stays usable for the shell.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    auto f = engineclient::enginetest::FixtureEngine::Start([this](const httptest::RecordedRequest& req) {
      httptest::Reply r;
      r.Headers = {{"Content-Type", "application/json"}};
      // engineStatus is read on each request, so a test can change it while the engine runs.
      // Targets other than distribution inspections get 404 even when it is 200.
      if (req.Target.find("/distribution/") == std::string::npos || engineStatus != 200) {
        r.Status = engineStatus == 200 ? 404 : engineStatus;
        r.Body = R"({"message":"manifest unknown"})";
        return r;
      }
      r.Body = R"({"Descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json","digest":"sha256:)" +
               std::string(64, 'e') + R"(","size":1024},"Platforms":[]})";
      return r;
    });
    ASSERT_TRUE(f.ok()) << f.error().Message();
    engine = std::move(*f);
    Start({&handler}, "image-digest");
  }
  // The environment belongs to the whole process, so it is put back here to keep later tests from
  // finding the script or its variables.
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("TOOLS_OUT");
    unsetenv("TOOLS_ERR");
    RouteTest::TearDown();
  }
  // The script overwrites the file on each run, so this gives the arguments of the latest run.
  std::string args() {
    std::ifstream in(root_ + "/args");
    std::string line;
    std::getline(in, line);
    return line;
  }

  std::string bin, oldPath;
  int engineStatus = 200;
  std::unique_ptr<engineclient::enginetest::FixtureEngine> engine;
  std::shared_ptr<fixedAuth> auth = std::make_shared<fixedAuth>();
  // The factory looks up the engine when it is called, since the pointer is still null while the
  // fixture's members are being built.
  Handler handler{auth, [this] { return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine->Host())}); }};
};

TEST_F(ImageDigestRoute, TheImageToolsAnswerFirst) {
  // The indented line must be skipped and the third line must win over the fourth, with the spaces
  // around its value removed.
  setenv("TOOLS_OUT", ("Name: x\n  Digest: sha256:indented\nDigest:   sha256:" + std::string(64, 'a') +
                       "  \nDigest: sha256:second\n").c_str(), 1);
  CheckAccess({{"GET", "/images/repo-digest?image=alpine", ""}});
  auto a = Curl("GET", "/images/repo-digest?image=alpine", "", true);
  EXPECT_EQ(a.Json(), JSON("sha256:" + std::string(64, 'a')));
  EXPECT_EQ(args(), "--context desktop-linux millctl imagetools inspect norvak.io/library/alpine:latest");
  // With an answer from the tools, the engine is not contacted at all.
  EXPECT_TRUE(engine->Requests().empty());
  // The colon before port 5000 belongs to the host, so v2 is the tag and the reference is passed
  // on unchanged.
  EXPECT_EQ(Client()->GetImageDigestFromRepo(base::Context::Background(), "reg.example:5000/team/app:v2").value(),
            "sha256:" + std::string(64, 'a'));
  EXPECT_EQ(args(), "--context desktop-linux millctl imagetools inspect reg.example:5000/team/app:v2");
}

// Covers two ways for the tools to fall short: the command exits with an error, or it succeeds but
// no line starts with "Digest:" at its first column.
TEST_F(ImageDigestRoute, TheEngineAnswersWhenTheToolsCannot) {
  struct Case {
    std::string toolsErr, toolsOut;
  } cases[] = {{"unknown command millctl", ""}, {"", "no digest here\n  Digest: sha256:x\n"}};
  for (const auto& c : cases) {
    if (!c.toolsErr.empty()) setenv("TOOLS_ERR", c.toolsErr.c_str(), 1);
    setenv("TOOLS_OUT", c.toolsOut.c_str(), 1);
    auto a = Curl("GET", "/images/repo-digest?image=team/app:v1");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json(), JSON("sha256:" + std::string(64, 'e')));
    // Cleared after each case, or the second one would fail on the exit code and never reach the
    // output parser.
    unsetenv("TOOLS_ERR");
  }
  auto requests = engine->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].Target.find("/distribution/norvak.io/team/app:v1/json"), std::string::npos)
      << requests[0].Target;
  EXPECT_EQ(requests[0].Header.Get("X-Registry-Auth"), "ZW5jb2RlZA==");
  // One entry per request: the credentials are looked up anew for each fallback, by registry host
  // and not by image name.
  EXPECT_EQ(auth->domains, (std::vector<std::string>{"norvak.io", "norvak.io"}));
}

TEST_F(ImageDigestRoute, BadReferencesAnswer400AndFallbackFailures500) {
  setenv("TOOLS_ERR", "no tools", 1);
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string image;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "invalid image reference ; want image[:tag]"},
      {"Upper/Case", 400, "invalid image reference Upper/Case; want image[:tag]"},
      {"a b", 400, "invalid image reference a b; want image[:tag]"},
      {"alpine@" + digest, 400, "image must be image[:tag]; got alpine@" + digest},
      {digest, 400, "image must be image[:tag]; got " + digest},
  };
  for (const auto& c : cases) {
    // Escaping keeps characters such as the space in "a b" from breaking the query string.
    auto a = Curl("GET", "/images/repo-digest?image=" + base::QueryEscape(c.image));
    EXPECT_EQ(a.status, c.status) << c.image << ": " << a.body;
    EXPECT_EQ(a.Message(), c.message);
  }
  // Bad references are turned away before any credentials are asked for.
  EXPECT_TRUE(auth->domains.empty());
  engineStatus = 404;
  auto a = Curl("GET", "/images/repo-digest?image=app");
  EXPECT_EQ(a.status, 500);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the engine client's own wording open.
  EXPECT_EQ(a.Message().rfind(R"(failed to get digest for image "norvak.io/library/app:latest" from registry norvak.io: )", 0),
            0u) << a.Message();
  // The engine still answers 404 here, so the changed message shows that the lookup stops at the
  // credentials.
  auth->err = base::Error::New("not signed in");
  a = Curl("GET", "/images/repo-digest?image=app");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "failed to get registry auth for norvak.io: not signed in");
}

// Checks the parser alone: the first match wins, tabs and carriage returns are trimmed, an
// indented line does not count, and a line of 70000 characters is over the limit of 65536 and ends
// the scan before the digest after it.
TEST(DigestFromOutput, ReadsTheFirstLineStartingWithDigest) {
  struct Case {
    std::string out, digest, err;
  } cases[] = {
      {"Digest: sha256:1\nDigest: sha256:2\n", "sha256:1", ""},
      {"Name: a\r\nDigest:\tsha256:3 \r\n", "sha256:3", ""},
      {" Digest: sha256:4\n", "", "digest not found in output"},
      {"", "", "digest not found in output"},
      {std::string(70000, 'x') + "\nDigest: sha256:5\n", "", "error reading command output: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto d = DigestFromOutput(c.out);
    if (c.err.empty()) {
      // The "?" turns an unexpected error into a plain mismatch in the test's report.
      EXPECT_EQ(d.value_or("?"), c.digest);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::images
