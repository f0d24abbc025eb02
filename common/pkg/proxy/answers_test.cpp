/*
 * Feeds fixed engine answers through the rewriters and compares the result with the bytes the
 * client should get. Both tests are tables: a row gives a status and an engine body, Rewrite runs
 * one rewriter over it, and the output must match exactly, so key order and spacing count.
 * Container rows use a fixed port listing in place of a real port manager.
 */
#include "common/pkg/proxy/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::proxy {
namespace {

// Gives the same forwards on every call, or an error when fail is set, which drives the fallback
// to the engine's bytes.
class FixedLister : public ExposedPortLister {
 public:
  base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context&) override {
    if (fail) return base::Error::New("port manager down");
    return forwards;
  }
  std::vector<backend::ports::PortForward> forwards;
  bool fail = false;
};

// Flattens the outcome to a string. Errors become text as well, so a failing rewrite shows up as a
// mismatch in the row's comparison instead of needing a check of its own.
std::string Rewrite(ResponseRewriter& rw, int status, const std::string& body) {
  Request r;
  EngineResponse resp;
  resp.StatusCode = status;
  auto out = rw.ResponseRewrite(r, resp, httpclient::StringBody(body));
  if (!out.ok()) return "error: " + out.error().Message();
  auto bytes = httpclient::ReadAll(**out);
  return bytes.ok() ? *bytes : "read error";
}

// Spliced between raw string literals to form label keys, so B followed by 0/Source gives
// "com.norvak.desktop.binds/0/Source".
const std::string B = "com.norvak.desktop.binds/";
const std::string P = "com.norvak.desktop.ports/";

TEST(ContainerInspectRewriter, ShowsTheClientWhatItAskedFor) {
  struct Case {
    std::string name;
    int status;
    std::string engine;
    std::string want;  // "=" for the engine's bytes
    bool lister_fails = false;
  };
  std::vector<Case> cases = {
      {"error answer", 404, R"({"message":"no such container"})", "="},
      {"never rewritten", 200, "{\"Id\":\"c1\", \"Size\": 1.0e3, \"HostConfig\":{\"Binds\":[\"/src:/dst:ro\"]}}\n", "="},
      {"restored bind and mount point", 200,
       R"({"Id":"c1","Config":{"Labels":{")" + B + R"(0/Source":"C:\\src",")" + B + R"(0/Target":"/src",)"
       R"("keep":"1"}},"HostConfig":{"Binds":["/host_mnt/c/src:/src:ro"]},)"
       R"("Mounts":[{"Source":"/host_mnt/c/src","Destination":"/src","X":[]}]})",
       R"({"Id":"c1","Config":{"Labels":{"keep":"1"}},"HostConfig":{"Binds":["C:\\src:/src:ro"]},)"
       R"("Mounts":[{"Source":"C:\\src","Destination":"/src","X":[]}]})"},
      {"gap in positions", 200,
       R"({"Config":{"Labels":{")" + B + R"(0/Source":"A",")" + B + R"(0/Target":"/a",")" + B + R"(2/Source":"C",)"
       R"(")" + B + R"(2/Target":"/c"}},"HostConfig":{"Binds":["/a:/a","/c:/c"]}})",
       R"({"Config":{"Labels":{}},"HostConfig":{"Binds":["A:/a","/c:/c"]}})"},
      {"unparsable bind", 200,
       R"({"Config":{"Labels":{")" + B + R"(0/Source":"A",")" + B + R"(0/Target":"/a"}},"HostConfig":{"Binds":["/a:/b:c:d"]}})",
       "="},
      {"first scheme ports", 200,
       R"({"Id":"c1","Config":{"Labels":{")" + P + R"(80/tcp":"0.0.0.0:80"}},)"
       R"("NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"49153"}]}}})",
       R"({"Id":"c1","Config":{"Labels":{}},"NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"80"}]}},)"
       R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"80"}]}}})"},
      {"first scheme, nothing published", 200,
       R"({"Id":"c2","Config":{"Labels":{")" + P + R"(80/tcp":":80"}},)"
       R"("NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"49153"}]}}})",
       R"({"Id":"c2","Config":{"Labels":{}},"NetworkSettings":{"Ports":{"80/tcp":[]}},)"
       R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"80"}]}}})"},
      {"second scheme, no match keeps the engine's ports", 200,
       R"({"Id":"c3","Config":{"Labels":{")" + P + R"(80/tcp":":8080","com.norvak.desktop.ports.scheme":"v2"}},)"
       R"("NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]}}})",
       R"({"Id":"c3","Config":{"Labels":{}},"NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]}},)"
       R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"8080"}]}}})"},
      {"port listing fails", 200, R"({"Id":"c1","Config":{"Labels":{")" + P + R"(80/tcp":":80"}}})", "=", true},
      {"bad port label", 200, R"({"Id":"c1","Config":{"Labels":{")" + P + R"(80/tcp":"8080"}}})", "="},
  };
  for (const auto& c : cases) {
    auto lister = std::make_shared<FixedLister>();
    lister->fail = c.lister_fails;
    // The id sits behind a prefix and the protocol is in upper case, so the c1 port row passes
    // only if the id is searched for as a substring and case is ignored.
    lister->forwards = {{.Annotation = "norvak-containers/c1", .InPort = 49153, .OutIp = "0.0.0.0", .OutPort = 80,
                         .Proto = "TCP"}};
    auto rw = NewContainerInspectRewriter(lister);
    EXPECT_EQ(Rewrite(*rw, c.status, c.engine), c.want == "=" ? c.engine : c.want) << c.name;
  }
}

TEST(AnswerRewriters, VersionInfoAndVolume) {
  struct Case {
    std::string name;
    std::shared_ptr<ResponseRewriter> rw;
    int status;
    std::string engine;
    std::string want;
  };
  const std::string addr = "com.norvak.desktop.address=npipe://cli";
  // The row with status 500 pins that version answers are edited whatever the status. The info
  // rows cover appending the address and replacing an upper-case label without moving it. The
  // volume row with a message must stay as it is although its status is 200.
  std::vector<Case> cases = {
      {"version", NewVersionRewriterNamed("Norvak Desktop 1.2.3 (4567)"), 200,
       "{\"Platform\":{\"Name\":\"Engine\"},\"Version\":\"5.0\"}\n",
       "{\"Platform\":{\"Name\":\"Norvak Desktop 1.2.3 (4567)\"},\"Version\":\"5.0\"}\n"},
      {"version of an error", NewVersionRewriterNamed("N"), 500, R"({"message":"boom"})",
       R"({"message":"boom","Platform":{"Name":"N"}})"},
      {"info appends", NewSystemInfoRewriter("npipe://cli"), 200, R"({"Labels":["a=b"],"X":1})",
       R"({"Labels":["a=b",")" + addr + R"("],"X":1})"},
      {"info replaces in place", NewSystemInfoRewriter("npipe://cli"), 200,
       R"({"Labels":["COM.NORVAK.DESKTOP.ADDRESS=old","z"]})", R"({"Labels":[")" + addr + R"(","z"]})"},
      {"info without endpoint", NewSystemInfoRewriter(""), 200, R"({"Labels":[]})", R"({"Labels":[]})"},
      {"volume device", NewVolumeInspectRewriter(), 200,
       R"({"Name":"v","Labels":{"com.norvak.desktop.volume.device":"C:\\vol","k":"v"},"Options":{"device":"/host_mnt/c/vol","o":"bind"}})",
       R"({"Name":"v","Labels":{"k":"v"},"Options":{"device":"C:\\vol","o":"bind"}})"},
      {"volume error with success status", NewVolumeInspectRewriter(), 200,
       R"({"message":"x","Labels":{"com.norvak.desktop.volume.device":"C:\\vol"}})",
       R"({"message":"x","Labels":{"com.norvak.desktop.volume.device":"C:\\vol"}})"},
      {"not JSON", NewVolumeInspectRewriter(), 200, "{oops", "{oops"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(*c.rw, c.status, c.engine), c.want) << c.name;
  // With loaded set, empty strings are still formatted, which leaves two spaces and an empty pair
  // of parentheses.
  EXPECT_EQ(PlatformName("", "", true), "Norvak Desktop  ()");
}

}  // namespace
}  // namespace norvak::proxy
