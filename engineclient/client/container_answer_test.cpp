// How the container calls read the engine's answers: waits, path statistics, streams and
// decoding failures, on a fixture engine.
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/client/container_request.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {
namespace {

namespace container = api::types::container;

using testing::JSONReply;
using testing::RecordedRequest;
using testing::Reply;

const base::Context kBg = base::Context::Background();

using Engine = testing::CannedEngine;

// The one value of a wait: the error's text ("" for a result) and the result.
struct WaitOutcome {
  std::string err;
  container::WaitResponse result;
};
// Blocks until one of the two queues is ready and runs only that handler, so the other field keeps
// its default: an error leaves the status at 0 and a result leaves err empty. A results queue that
// closes without a value yields a default response.
WaitOutcome Receive(const Client::WaitQueues& q) {
  WaitOutcome out;
  base::Select(kBg, {base::SelectCase::Recv<container::WaitResponse>(
                         *q.results, [&](auto v) { out.result = v.value_or(container::WaitResponse{}); }),
                     base::SelectCase::Recv<base::Error>(*q.errors, [&](auto e) {
                       // Separates three outcomes: a closed queue, an Error that holds no error,
                       // and a real one. The bracketed markers keep the first two from looking
                       // like "", which stands for a result.
                       out.err = e ? (*e ? e->Message() : "(empty error)") : "(closed)";
                     })});
  return out;
}

TEST(ContainerWait, DeliversOneValue) {
  struct Case {
    std::string name;
    std::string version;
    Reply reply;
    std::string want_target;
    std::string want_err;
    int64_t want_status;
  };
  // An Error object inside a 200 answer is part of the result: err stays empty and the status is
  // 1. A plain text answer becomes the error word for word, including its final line break. JSON
  // that stops after the colon gives "unexpected EOF", and a failing HTTP status gives the
  // daemon's message, both on the modern and on the 1.29 route.
  const Case cases[] = {
      {"exit status", "1.48", JSONReply(200, R"({"StatusCode":3})"),
       "/v1.48/containers/web/wait?condition=not-running", "", 3},
      {"engine's wait error", "1.48", JSONReply(200, R"({"Error":{"Message":"gone"},"StatusCode":1})"),
       "/v1.48/containers/web/wait?condition=not-running", "", 1},
      {"plain text answer becomes the error", "1.48", Reply{200, {{"Content-Type", "text/plain"}}, "proxy says no\n"},
       "/v1.48/containers/web/wait?condition=not-running", "proxy says no\n", 0},
      {"answer cut short", "1.48", JSONReply(200, R"({"StatusCode":)"),
       "/v1.48/containers/web/wait?condition=not-running", "unexpected EOF", 0},
      {"engine error", "1.48", JSONReply(404, R"({"message":"No such container: web"})"),
       "/v1.48/containers/web/wait?condition=not-running", "Error response from daemon: No such container: web", 0},
      {"legacy wait sends no condition", "1.29", JSONReply(200, R"({"StatusCode":7})"),
       "/v1.29/containers/web/wait", "", 7},
      {"legacy wait error", "1.29", JSONReply(409, R"({"message":"busy"})"), "/v1.29/containers/web/wait",
       "Error response from daemon: busy", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine engine(tc.reply, tc.version);
    // The blanks around the name are trimmed, as the targets show. The condition is passed at both
    // versions, yet at 1.29 it does not reach the target.
    WaitOutcome got = Receive(engine.client->ContainerWait(kBg, " web ", "not-running"));
    EXPECT_EQ(got.err, tc.want_err);
    EXPECT_EQ(got.result.StatusCode, tc.want_status);
    auto reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Target, tc.want_target);
  }
}

TEST(ContainerWait, EngineErrorKeepsItsCategory) {
  Engine engine(JSONReply(404, R"({"message":"No such container: web"})"));
  auto q = engine.client->ContainerWait(kBg, "web", "");
  // Recv blocks, so this counts on the 404 arriving in the errors queue. The check below needs
  // both parts: the first rules out a closed queue, the second an empty error.
  auto err = q.errors->Recv();
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE(errdefs::IsNotFound(*err));
  // Asked without blocking, because after an error no result is due.
  EXPECT_FALSE(q.results->TryRecv());
}

// Takes arbitrary text, not just valid JSON, so that cases can wrap broken content such as "nope"
// in correct base64.
std::string PathStatHeader(std::string_view json) { return base::Base64Encode(json); }

TEST(ContainerPathStat, HeaderDecoding) {
  const std::string json =
      R"({"name":"hosts","size":174,"mode":420,"mtime":"2024-05-01T10:00:00.5Z","linkTarget":""})";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    // A text ending in ": " is compared as a prefix; anything else must match exactly.
    std::string want_err;
    // The name the decoder is left with, which can be set even when an error is expected.
    std::string want_name;
  };
  // The decoder accepts X-<engine>-Container-Path-Stat with a non-empty engine part and prefers
  // the Norvak name. In "ours before another's" the other header sorts first and holds a broken
  // value, so success shows a real preference and not luck with the order. A header that is absent
  // or does not match decodes as empty input, hence EOF.
  const Case cases[] = {
      {"valid", {{"X-Norvak-Container-Path-Stat", PathStatHeader(json)}}, "", "hosts"},
      {"missing header", {}, "unable to decode container path stat header: EOF", ""},
      {"not JSON", {{"X-Norvak-Container-Path-Stat", PathStatHeader("nope")}},
       "unable to decode container path stat header: invalid character 'o' in literal null (expecting 'u')", ""},
      {"fields before a type error stay", {{"X-Norvak-Container-Path-Stat", PathStatHeader(R"({"name":"a","size":"x"})")}},
       "unable to decode container path stat header: ", "a"},
      // The VM's engine names the header after itself.
      {"another engine's header", {{"X-Otherengine-Container-Path-Stat", PathStatHeader(json)}}, "", "hosts"},
      {"ours before another's",
       {{"X-Norvak-Container-Path-Stat", PathStatHeader(json)}, {"X-A-Container-Path-Stat", PathStatHeader("nope")}},
       "",
       "hosts"},
      {"no engine name", {{"X--Container-Path-Stat", PathStatHeader(json)}},
       "unable to decode container path stat header: EOF", ""},
      {"not an extension header", {{"Other-Container-Path-Stat", PathStatHeader(json)}},
       "unable to decode container path stat header: EOF", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine engine(Reply{200, tc.headers, ""});
    auto stat = engine.client->ContainerStatPath(kBg, "web", "/etc/hosts");
    const std::string got_err = stat.ok() ? "" : stat.error().Message();
    // An empty want_err takes the exact branch, so those cases still demand success.
    if (base::HasSuffix(tc.want_err, ": ")) {
      EXPECT_TRUE(base::HasPrefix(got_err, tc.want_err)) << got_err;
    } else {
      EXPECT_EQ(got_err, tc.want_err);
    }
    // The call has no record when it fails; the header's decoder keeps what it read, for the
    // copy that hands it out beside its error.
    if (stat.ok()) {
      EXPECT_EQ(stat->Name, tc.want_name);
    }
    httpclient::Header header;
    for (const auto& [k, v] : tc.headers) header.Set(k, v);
    auto [decoded, decode_err] = getContainerPathStatFromHeader(header);
    EXPECT_EQ(decoded.Name, tc.want_name);
    // The call passes the decoder's message on unchanged, whereas CopyFromContainer puts its own
    // text in front of it.
    EXPECT_EQ(decode_err ? decode_err.Message() : "", got_err);
    auto reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The record travels entirely in a response header, so no body is needed.
    EXPECT_EQ(reqs[0].Method, "HEAD");
    EXPECT_EQ(reqs[0].Target, "/v1.48/containers/web/archive?path=%2Fetc%2Fhosts");
  }
  Engine engine(Reply{200, {{"X-Norvak-Container-Path-Stat", PathStatHeader(json)}}, ""});
  auto stat = engine.client->ContainerStatPath(kBg, "web", "/etc/hosts");
  ASSERT_TRUE(stat.ok()) << stat.error().Message();
  EXPECT_EQ(stat->Size, 174);
  // The mode is sent as a decimal number; 420 is octal 0644.
  EXPECT_EQ(stat->Mode, 420u);
}

TEST(ContainerPathStat, LineBreaksInsideTheHeaderAreIgnored) {
  std::string wrapped = PathStatHeader(R"({"name":"hosts","size":1})");
  // The JSON is 25 bytes long and encodes to 36 characters. This break falls between two groups of
  // four. The next position counts the two characters added here, so it comes after 18 original
  // characters, in the middle of a group. Both places must be skipped by the decoder.
  wrapped.insert(8, "\r\n");
  wrapped.insert(20, "\n");
  httpclient::Header header;
  header.Set("X-Norvak-Container-Path-Stat", wrapped);
  auto [stat, err] = getContainerPathStatFromHeader(header);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stat.Name, "hosts");
  EXPECT_EQ(stat.Size, 1);
}

TEST(CopyFromContainer, StreamAndStat) {
  const std::string json = R"({"name":"f","size":3,"mode":420,"mtime":"2024-05-01T10:00:00Z","linkTarget":""})";
  {
    Engine engine(Reply{200, {{"X-Norvak-Container-Path-Stat", PathStatHeader(json)}}, "tar"});
    auto archive = engine.client->CopyFromContainer(kBg, "web", "/f");
    ASSERT_TRUE(archive.ok()) << archive.error().Message();
    ASSERT_TRUE(archive->content);
    EXPECT_EQ(archive->stat.Name, "f");
    // The stream is read before it is closed; the caller owns it and has to close it.
    auto content = httpclient::ReadAll(*archive->content);
    EXPECT_FALSE(archive->content->Close());
    EXPECT_EQ(content.value_or(""), "tar");
  }
  {
    // A 200 answer with a body still fails as a whole when the stat header is absent, so a caller
    // never gets content without its record.
    Engine engine(Reply{200, {}, "tar"});
    auto archive = engine.client->CopyFromContainer(kBg, "web", "/f");
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error().Message(),
              "unable to get resource stat from response: unable to decode container path stat header: EOF");
  }
  {
    // This answer has no stat header either, but the HTTP status is judged first, so the error is
    // "not found" and not a decoding failure.
    Engine engine(JSONReply(404, R"({"message":"Could not find the file /f in container web"})"));
    auto archive = engine.client->CopyFromContainer(kBg, "web", "/f");
    ASSERT_FALSE(archive.ok());
    EXPECT_TRUE(errdefs::IsNotFound(archive.error()));
  }
}

TEST(ContainerStats, OSTypeFromServerHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // The OS type is the text in brackets at the end of the Server header. Without brackets, or
  // without the header, it is empty and the call still succeeds.
  const Case cases[] = {
      {{{"Server", "Norvak/28.1.1 (linux)"}}, "linux"},
      {{}, ""},
      {{{"Server", "Norvak/28.1.1"}}, ""},
  };
  for (const auto& tc : cases) {
    Engine engine(Reply{200, tc.headers, "{}"});
    auto r = engine.client->ContainerStatsOneShot(kBg, "web");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->OSType, tc.want);
    // The call hands over the body still open, so the test reads and closes it.
    auto body = httpclient::ReadAll(*r->Body);
    r->Body->Close().IgnoreError();
    EXPECT_EQ(body.value_or(""), "{}");
  }
}

TEST(ContainerAnswers, DecodingFailures) {
  {
    // SpaceReclaimed is a string where a number belongs. The failure is reported under the prefix
    // about disk usage, although the call is a prune.
    Engine engine(JSONReply(200, R"({"ContainersDeleted":["a"],"SpaceReclaimed":"lots"})"));
    base::Error err = engine.client->ContainersPrune(kBg, {}).error();
    EXPECT_TRUE(base::HasPrefix(err.Message(), "Error retrieving disk usage: ")) << err.Message();
  }
  {
    // The first entry is valid, but the bad Kind in the second fails the whole list; no partial
    // result is returned.
    Engine engine(JSONReply(200, R"([{"Kind":1,"Path":"/a"},{"Kind":"x"}])"));
    EXPECT_FALSE(engine.client->ContainerDiff(kBg, "web").ok());
  }
  {
    // Inspect returns its values beside the error: the raw text is complete, and the ID, read
    // before the bad RestartCount, is kept in the record.
    Engine engine(JSONReply(200, R"({"Id":"abc","Name":"/web","RestartCount":"x"})"));
    auto [inspect_got, err] = engine.client->ContainerInspectWithRaw(kBg, "web", false);
    EXPECT_TRUE(err);
    EXPECT_EQ(inspect_got.raw, R"({"Id":"abc","Name":"/web","RestartCount":"x"})");
    ASSERT_TRUE(inspect_got.record.ContainerJSONBase);
    EXPECT_EQ(inspect_got.record.ContainerJSONBase->ID, "abc");
  }
  {
    Engine engine(JSONReply(200, R"({"Id":"abc","Warnings":[]})"));
    // This one succeeds: all four records may be null, and the body is then an empty JSON object
    // with a line break.
    auto created = engine.client->ContainerCreate(kBg, nullptr, nullptr, nullptr, nullptr, "web");
    ASSERT_TRUE(created.ok()) << created.error().Message();
    EXPECT_EQ(created->ID, "abc");
    auto reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Target, "/v1.48/containers/create?name=web");
    EXPECT_EQ(reqs[0].Body, "{}\n");
  }
}

// The body of a create as JSON, for looking at single members.
base::json::Any CreateBody(const Engine& engine) {
  auto reqs = engine.Requests();
  EXPECT_EQ(reqs.size(), 1u);
  // The expectation above does not stop the function, and gtest's ASSERT macros cannot be used
  // where a value is returned, so this guards the access to the first element.
  if (reqs.empty()) return {};
  return base::json::Any::parse(reqs[0].Body);
}

TEST(ContainerCreate, VersionRulesChangeTheRecords) {
  // The target orders these fields differently: OS, architecture, variant, which gives
  // linux/arm64/v8 with the slashes escaped.
  const types::Platform arm{"arm64", "linux", "", {}, "v8"};
  struct Case {
    std::string name;
    std::string version;
    bool with_platform;
    std::string want_target;
    std::vector<int> want_console;
    bool want_auto_remove;
    bool want_kernel_memory;
    bool want_mac;
  };
  // Each row differs in what survives. The console size is zeroed only at 1.41 with a platform;
  // 1.41 without one and 1.48 with one both keep 24 by 80. Kernel memory is sent at 1.41 but not
  // at 1.24, 1.39 or 1.48. Auto remove is lost only at 1.24, and the MAC address only at 1.48.
  const Case cases[] = {
      {"1.41 with platform", "1.41", true, "/v1.41/containers/create?platform=linux%2Farm64%2Fv8", {0, 0}, true, true,
       true},
      {"1.41 without platform", "1.41", false, "/v1.41/containers/create", {24, 80}, true, true, true},
      {"1.48 with platform", "1.48", true, "/v1.48/containers/create?platform=linux%2Farm64%2Fv8", {24, 80}, true,
       false, false},
      {"1.39 drops kernel memory", "1.39", false, "/v1.39/containers/create", {24, 80}, true, false, true},
      {"1.24 drops auto remove", "1.24", false, "/v1.24/containers/create", {24, 80}, false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The records are built anew in each round because ContainerCreate edits them in place; a
    // value cleared for one version would be missing for the next.
    container::Config config;
    config.MacAddress = "02:42:ac:11:00:02";
    container::HostConfig host;
    host.ConsoleSize = {24, 80};
    host.AutoRemove = true;
    host.KernelMemory = 1024;
    // Names are upper-cased, given the CAP_ prefix, sorted and stripped of duplicates. "net_admin"
    // and "CAP_NET_ADMIN" therefore merge into one entry, "chown" becomes CAP_CHOWN, and "all"
    // becomes ALL without a prefix, leaving three of the four.
    host.CapAdd = api::types::strslice::StrSlice{"net_admin", "CAP_NET_ADMIN", "all", "chown"};
    // A list that is present but empty must read as null in the body, not as [].
    host.CapDrop = api::types::strslice::StrSlice{};
    Engine engine(JSONReply(201, R"({"Id":"abc"})"), tc.version);
    auto created = engine.client->ContainerCreate(kBg, &config, &host, nullptr,
                                                         tc.with_platform ? &arm : nullptr, "");
    ASSERT_TRUE(created.ok()) << created.error().Message();
    auto body = CreateBody(engine);
    EXPECT_EQ(engine.Requests()[0].Target, tc.want_target);
    EXPECT_EQ(body["HostConfig"]["ConsoleSize"], base::json::Any(tc.want_console));
    // A dropped AutoRemove is still sent, as false, while dropped kernel memory leaves no key at
    // all; hence a value check here and a presence check below.
    EXPECT_EQ(body["HostConfig"]["AutoRemove"], tc.want_auto_remove);
    EXPECT_EQ(body["HostConfig"].contains("KernelMemory"), tc.want_kernel_memory);
    EXPECT_EQ(body["HostConfig"]["CapAdd"], base::json::Any({"ALL", "CAP_CHOWN", "CAP_NET_ADMIN"}));
    EXPECT_TRUE(body["HostConfig"]["CapDrop"].is_null());
    EXPECT_EQ(body.contains("MacAddress"), tc.want_mac);
    // The caller's records carry the changes.
    EXPECT_EQ(config.MacAddress.empty(), !tc.want_mac);
    EXPECT_EQ(host.AutoRemove, tc.want_auto_remove);
    EXPECT_EQ(*host.CapAdd, (api::types::strslice::StrSlice{"ALL", "CAP_CHOWN", "CAP_NET_ADMIN"}));
  }
}

}  // namespace
}  // namespace norvak::engineclient::client
