/*
 * Checks which usage counters and container records a UsageTracker hands its listener, from
 * requests fed to its middleware, from an inspect document, and from a real exchange through a
 * running proxy. A recording listener stands in for the backend. Sends run on another thread after
 * the request has passed, so a test first drains the tracker, or polls under the listener's lock,
 * and only then reads what arrived. Agent detection and the record of a create body are static
 * functions and are checked directly, without a queue.
 */
#include "common/pkg/proxy/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testmain/wait.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::proxy {
namespace {

using backend::analytics::ImageUsage;
using backend::analytics::Usage;

// Keeps each send as it arrives, a count in the form "name+count". The mutex guards the fields
// below it because sends come from a worker thread; a test may read them without it only once
// Drain has returned.
class RecordingListener : public UsageListener {
 public:
  base::Error IncreaseUsageCount(const base::Context&, const Usage& u) override {
    std::unique_lock l(m);
    // Blocks the sending thread while hold is set, which imitates a backend that doesn't answer.
    // The wait gives up the mutex, so Release can still take it. Image records don't wait on hold.
    cv.wait(l, [&] { return !hold; });
    counts.push_back(u.Command + "+" + std::to_string(u.Count));
    return {};
  }
  base::Error UpdateImageUsage(const base::Context&, const ImageUsage& u) override {
    std::lock_guard l(m);
    images.push_back(u);
    return {};
  }
  void Release() {
    {
      // The flag changes under the mutex so that a sender which has just seen hold set, but isn't
      // asleep yet, can't miss the wakeup.
      std::lock_guard l(m);
      hold = false;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::string> counts;
  std::vector<ImageUsage> images;
};

// Discards whatever a handler writes, for tests that look only at the counters. Hijack is the one
// call that fails.
class NullWriter : public ResponseWriter {
 public:
  httpclient::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  base::Error Write(const char*, size_t) override { return {}; }
  base::Error Flush() override { return {}; }
  base::Result<Hijacked> Hijack() override { return base::Error::New("no"); }
  void Abort() override {}

 private:
  httpclient::Header h_;
};

Request Req(std::string method, std::string path, std::string ua, std::string body = "") {
  Request r;
  r.Method = method;
  r.Path = path;
  r.RequestURI = path;
  if (!ua.empty()) r.Header.Set("User-Agent", ua);
  // The length has to be read before the next line moves the body away.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = httpclient::StringBody(std::move(body));
  return r;
}

TEST(UsageTracker, CountsCallsByRouteAndAgent) {
  struct Case {
    std::string method, path, ua;
    std::vector<std::string> want;
  };
  // The version prefix plays no part in the route, starting an exec counts as ContainerStart, and
  // a restart or a listing counts nothing. An unlisted tc- client becomes TC-Other, and a missing
  // User-Agent becomes Others.
  std::vector<Case> cases = {
      {"DELETE", "/v1.43/containers/abc", "Norvak-Client/24.0", {"ContainerDeleteCliLinux+1"}},
      {"DELETE", "/images/alpine", "compose/2.0", {"ImageDeleteComposeLinux+1"}},
      {"POST", "/exec/abc/start", "", {"ContainerStartOthersLinux+1"}},
      {"POST", "/containers/abc/restart", "", {}},
      {"GET", "/build", "tc-java/1.19", {"ImageBuildTC-JavaLinux+1"}},
      {"POST", "/images/create", "tc-rust", {"ImagePullTC-OtherLinux+1"}},
      {"GET", "/containers/json", "Norvak-Desktop/4", {}},
  };
  for (const auto& c : cases) {
    // A fresh listener and tracker for each case keep counts from carrying over to the next.
    auto listener = std::make_shared<RecordingListener>();
    UsageTracker t(listener, "Linux");
    bool passed = false;
    Handler h = t.Middleware([&](ResponseWriter&, Request&) { passed = true; });
    NullWriter w;
    Request r = Req(c.method, c.path, c.ua);
    h(w, r);
    t.Drain();
    EXPECT_TRUE(passed);
    EXPECT_EQ(listener->counts, c.want) << c.method << " " << c.path;
  }
}

TEST(UsageTracker, OldComposeIsKnownByItsDefaultHeaders) {
  Request r = Req("GET", "/x", "Go-http-client/1.1");
  r.Header.Set("Accept-Encoding", "gzip, deflate");
  r.Header.Set("Accept", "*/*");
  r.Header.Set("Connection", "keep-alive");
  EXPECT_EQ(UsageTracker::Agent(r), "Compose");
  // The Go user agent alone isn't enough: with one of the default headers gone, the client is no
  // longer taken for Compose.
  r.Header.Del("Accept");
  EXPECT_EQ(UsageTracker::Agent(r), "Others");
}

TEST(UsageTracker, CallsNeverWaitForTheBackend) {
  auto listener = std::make_shared<RecordingListener>();
  // Set before the tracker exists, so no other thread can be reading it yet.
  listener->hold = true;
  UsageTracker t(listener, "Linux", /*queue_limit=*/4);
  Handler h = t.Middleware([](ResponseWriter&, Request&) {});
  NullWriter w;
  // The backend answers nothing; every call still goes through, and the queue stays bounded.
  for (int i = 0; i < 50; i++) {
    Request r = Req("POST", "/containers/x/stop", "");
    h(w, r);
  }
  // Must come before Drain, which would otherwise wait forever for the send that is being held.
  listener->Release();
  t.Drain();
  EXPECT_GE(listener->counts.size(), 1u);
  // At most four sends wait in the queue and one more may already be held in the listener, so 4 +
  // 1 = 5 of the 50 calls can arrive; the rest are dropped.
  EXPECT_LE(listener->counts.size(), 5u);
}

TEST(UsageTracker, TheCreateRecordHoldsNoValuesCommandsLabelsOrPaths) {
  const std::string body = R"({"Image":"alpine","Env":["TOKEN=hunter2","PLAIN"],"Cmd":["sh","-c","echo s3cr3t"],)"
                           R"("WorkingDir":"/home/me/w","Labels":{"owner":"alice","org.testcontainers":"true"},)"
                           R"("ExposedPorts":{"80/tcp":{}},"HostConfig":{"Binds":["C:\\private:/p"],)"
                           R"("Mounts":[{"Type":"bind","Source":"/secret/src","Target":"/t","ReadOnly":true}],)"
                           R"("SecurityOpt":["seccomp=/home/me/profile.json"],"Sysctls":{"net.x":"42"},)"
                           R"("PortBindings":{"80/tcp":[{"HostPort":"8080"}]}}})";
  auto payload = jsonedit::Value::Parse(body);
  ASSERT_TRUE(payload.ok());
  ImageUsage u = UsageTracker::CreateImageUsage("Cli", *payload);
  // The whole record is searched in its serialized form, so a leak through any serialized field
  // shows, not just through those checked below.
  auto sent = base::json::Marshal(u);
  ASSERT_TRUE(sent.ok());
  for (std::string secret : {"hunter2", "s3cr3t", "echo", "/home/me", "alice", "owner", "private", "/secret/src", "42"})
    EXPECT_EQ(sent->find(secret), std::string::npos) << secret << " in " << *sent;
  // Only the part before "=" survives: TOKEN=hunter2 becomes TOKEN, and PLAIN, which has no value,
  // stays whole. The security option is cut to seccomp in the same way.
  EXPECT_EQ(u.Env, (std::vector<std::string>{"TOKEN", "PLAIN"}));
  EXPECT_EQ(u.LabelsTotal, 2);
  EXPECT_EQ(u.SecurityOpt, std::vector<std::string>{"seccomp"});
  EXPECT_EQ(u.PortBindings, std::vector<std::string>{"8080:80/tcp"});
  ASSERT_EQ(u.Mounts.size(), 1u);
  EXPECT_EQ(u.Mounts[0].Target, "/t");
}

TEST(UsageTracker, ContainerStartCountsMountKindsAndPorts) {
  auto listener = std::make_shared<RecordingListener>();
  UsageTracker t(listener, "Linux");
  auto inspect = jsonedit::Value::Parse(
      R"({"Config":{"ExposedPorts":{"80/tcp":{},"81/udp":{}},"Labels":{"org.testcontainers":"true",)"
      R"("com.norvak.desktop.binds/0/SourceKind":"hostFile","com.norvak.desktop.mounts/0/SourceKind":"hostFile",)"
      R"("com.norvak.desktop.binds/1/SourceKind":"norvakSocketProxied","com.norvak.desktop.binds/2/SourceKind":"odd"}}})");
  ASSERT_TRUE(inspect.ok());
  t.TrackContainerInfo(Req("POST", "/containers/x/start", "Norvak-Client/1"), *inspect);
  t.Drain();
  // Sorted so that the test doesn't depend on the order in which the counters are sent.
  std::sort(listener->counts.begin(), listener->counts.end());
  // Binds and mounts of one kind add up in a single send: binds/0 and mounts/0 are both hostFile,
  // hence +2. The unknown kind "odd" adds no counter, and the two exposed ports are sent as one
  // count of 2.
  EXPECT_EQ(listener->counts,
            (std::vector<std::string>{"ExposePortCountCliLinux+2", "HostMountCountCliLinux+2",
                                      "NorvakSocketProxyMountCountCliLinux+1", "TestcontainersLinux+1"}));
}

TEST(UsageTracker, CreatedContainerThroughTheProxy) {
  platform::testing::TempDir dir;
  // Declared before the engine, as is the mutex, because the engine's handler refers to both and
  // they must outlive it.
  std::string engine_body;
  std::mutex m;
  auto engine = engineclient::enginetest::FixtureEngine::Start([&](const httpclient::httptest::RecordedRequest& req) {
    std::lock_guard l(m);
    engine_body = req.Body;
    httpclient::httptest::Reply r;
    r.Status = 201;
    r.Body = R"({"Id":"c0ffee","Warnings":[]})";
    return r;
  });
  ASSERT_TRUE(engine.ok());
  auto listener = std::make_shared<RecordingListener>();
  RouterConfig cfg;
  cfg.Dialer = NewSocketDialer((*engine)->Host(), "Linux");
  cfg.UsageListener = listener;
  testing::RunningProxy proxy(std::move(cfg), dir.Join("p.sock"));
  ASSERT_TRUE(proxy.ok());
  const std::string body = R"({"Image":"testcontainers/ryuk:0.5","Labels":{"org.testcontainers":"true"},)"
                           R"("HostConfig":{"Runtime":"nvidia"}})";
  std::string got = testing::RawExchange(
      dir.Join("p.sock"), "POST /v1.43/containers/create HTTP/1.1\r\nHost: api\r\nUser-Agent: tc-go/0.1\r\n"
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(got.find("c0ffee"), std::string::npos) << got;
  {
    std::lock_guard l(m);
    // The engine must get the body byte for byte, although the tracker has read it to prepare the
    // record.
    EXPECT_EQ(engine_body, body);
  }
  // The record follows the answer; wait for it rather than for a time.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    std::lock_guard l(listener->m);
    // Waits for all four counters as well as the record, since they are separate sends. The exact
    // comparison below then also catches a surplus one that has arrived by that time.
    return !listener->images.empty() && listener->counts.size() >= 4;
  }));
  std::lock_guard l(listener->m);
  ASSERT_EQ(listener->images.size(), 1u);
  EXPECT_EQ(listener->images[0].ContainerID, "c0ffee");
  EXPECT_EQ(listener->images[0].Agent, "TC-Go");
  std::vector<std::string> counts = listener->counts;
  std::sort(counts.begin(), counts.end());
  // One create yields four counters: the call with its agent, the runtime, and two for Ryuk. Plain
  // TestcontainersLinux isn't among them, though the request carries the label that gives it when
  // a container starts.
  EXPECT_EQ(counts, (std::vector<std::string>{"ContainerCreateTC-GoLinux+1", "RuntimeNvidiaLinux+1",
                                              "TestcontainersAnyRyukLinux+1", "TestcontainersRyukLinux+1"}));
}

}  // namespace
}  // namespace norvak::proxy
