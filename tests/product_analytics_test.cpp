// Usage analytics of a container run as the product reports it: the host's engine pipe tells the
// backend of each container it creates, the backend judges the image against the public
// registry and the image-analysis service (loopback stand-ins) and has the VM's image inspector
// redact the settings, and what reaches the analytics service holds the image's public facts
// and none of the user's values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "standins/imageanalysis/imageanalysis.h"
#include "tests/heartbeat_recorder.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// The public registry as the image check meets it: anonymous pull tokens for any repository,
// and the manifests it is told to hold, only to the bearer of such a token.
class PublicRegistry {
 public:
  PublicRegistry()
      : server_(httpclient::httptest::Server::Start([this](const RecordedRequest& r) {
          std::lock_guard lock(m_);
          asked_.push_back(r.Method + " " + r.Target);
          if (r.Method == "GET" && base::HasPrefix(r.Target, "/token?")) {
            return Reply{200, {{"Content-Type", "application/json"}}, R"({"token":"anonymous-pull"})"};
          }
          if (r.Method == "HEAD" && held_.count(r.Target) && r.Header.Get("Authorization") == "Bearer anonymous-pull") {
            return Reply{200, {}, ""};
          }
          return Reply{404, {}, ""};
        })) {}
  bool ok() const { return server_.ok(); }
  std::string URL() const { return (*server_)->URL(); }
  void Hold(const std::string& repo, const std::string& digest) {
    std::lock_guard lock(m_);
    held_.insert("/v2/" + repo + "/manifests/" + digest);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  std::mutex m_;
  std::set<std::string> held_;
  std::vector<std::string> asked_;
  base::Result<std::unique_ptr<httpclient::httptest::Server>> server_;  // last: its handler uses the above
};

class ProductAnalyticsTest : public ProductE2ETest {
 protected:
  std::string log() { return output() + readFile(root_ + "/.local/share/Norvak/log/host/corehost.log"); }
};

// The first event of that name the service received, or null.
base::json::Any eventNamed(e2e::HeartbeatRecorder& sink, const std::string& name) {
  for (const auto& e : sink.Events()) {
    if (e.value("event", "") == name) return e;
  }
  return nullptr;
}

TEST_F(ProductAnalyticsTest, AContainerCreatedThroughTheEnginePipeIsJudgedAgainstThePublicRegistryWithoutTheUsersValues) {
  e2e::HeartbeatRecorder sink;
  ASSERT_TRUE(sink.ok());
  PublicRegistry hub;
  ASSERT_TRUE(hub.ok());
  auto analysis = standins::imageanalysis::Server::Start();
  ASSERT_TRUE(analysis.ok()) << analysis.error().Message();
  // Unattended, usage analytics go to the loopback sink; CI: the flag service is not asked.
  startProduct({"CI=1", "NORVAK_PUBLIC_REGISTRY=" + hub.URL(), "NORVAK_IMAGE_ANALYSIS_ORIGIN=" + (*analysis)->URL()},
               {"-unattended", "-analytics-port", sink.Port()});
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  // The image under the public registry's name: its repo digest names an allow-listed repository.
  const std::string image = "norvak.io/library/busybox:latest";
  podman({"tag", kImage, image});
  base::json::Any inspected = base::json::Any::parse(podman({"image", "inspect", image}), nullptr, false);
  ASSERT_TRUE(inspected.is_array() && !inspected.empty()) << inspected.dump();
  const std::string digest = inspected[0].value("Digest", "");
  const base::json::Any layers = inspected[0]["RootFS"]["Layers"];
  ASSERT_TRUE(base::HasPrefix(digest, "sha256:")) << inspected.dump();
  ASSERT_EQ(layers.size(), 1u) << inspected.dump();
  hub.Hold("library/busybox", digest);
  (*analysis)->Answer(200, R"({"data":{"imagesByDiffIds":[{"matches":)" + layers.dump() +
                               R"(,"images":[{"repository":{"badge":"norvak_official","hostName":"hub.norvak.io",)"
                               R"("repoName":"busybox"}}]}]}})");

  // The remote flag, switched on as a developer does.
  base::json::Any features = base::json::Any::parse(bodyOf(backend("/features")), nullptr, false);
  ASSERT_TRUE(features.is_object() && features.contains("NorvakPublicImageUsage")) << features.dump();
  base::json::Any flag = features["NorvakPublicImageUsage"];
  flag["enabled"] = true;
  std::string changed = backend("/features", base::json::Any{{"NorvakPublicImageUsage", flag}}.dump());
  ASSERT_TRUE(base::HasSuffix(changed, "\n200")) << changed;

  // A container as a client creates and runs it through the engine pipe, its environment and
  // labels holding what only the user may see.
  const std::string created = postEngine(
      "/containers/create?name=reported",
      R"({"Image":")" + image + R"(","Cmd":["sh","-c","exit 3"],"Env":["PASSWORD=canary-password","GREETING=canary-hello"],)"
      R"("Labels":{"maintainer":"canary-maintainer"},"HostConfig":{"CapAdd":["NET_ADMIN"]}})");
  ASSERT_TRUE(base::HasSuffix(created, "\n201")) << created << "\n" << output();
  const std::string id = base::json::Any::parse(bodyOf(created), nullptr, false).value("Id", "");
  ASSERT_FALSE(id.empty()) << created;
  const std::string started = postEngine("/containers/" + id + "/start", "");
  ASSERT_TRUE(base::HasSuffix(started, "\n204")) << started;
  const std::string waited = postEngine("/containers/" + id + "/wait", "");
  ASSERT_TRUE(base::Contains(waited, R"("StatusCode":3)")) << waited;

  // The image as the public registry and the image-analysis service know it.
  base::json::Any registryEvent;
  EXPECT_TRUE(await([&] { return !(registryEvent = eventNamed(sink, "eventImageRegistry")).is_null(); },
                    std::chrono::minutes(1)))
      << base::Join(hub.Asked(), "\n") << "\n" << log();
  if (!registryEvent.is_null()) {
    const base::json::Any meta = registryEvent["properties"]["create_container"];
    EXPECT_EQ(meta["registry"], "norvak.io") << meta.dump();
    EXPECT_EQ(meta["is_hub_public"], true) << meta.dump();
    EXPECT_EQ(meta["layers"], layers) << meta.dump();
    EXPECT_EQ(meta["base_image"], "busybox") << meta.dump();
    EXPECT_EQ(meta["badges"], base::json::Any::array({"norvak_official"})) << meta.dump();
    EXPECT_EQ(meta["unknown_layers"], 0) << meta.dump();
  }
  bool checked = false;
  for (const auto& asked : hub.Asked()) checked |= asked == "HEAD /v2/library/busybox/manifests/" + digest;
  EXPECT_TRUE(checked) << base::Join(hub.Asked(), "\n");

  // A development environment made from a host folder on worktable's pipe, as the UI makes it:
  // its request's usage event reaches the service through corehost's usage route, and corehost's
  // heartbeat counts it from worktable's metrics.
  const std::string project = root_ + "/home/project";
  fs::create_directories(project);
  std::ofstream(project + "/compose-dev.yaml") << "services:\n  web:\n    image: " << kImage << "\n";
  auto devenvs = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::vector<std::string> args{"-sS", "-m", "120", "-X", method, "-w", "\n%{http_code}", "--unix-socket",
                                  dir_ + "/pipes/norvakDevEnvApiServer"};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://localhost/devenvironments" + path);
    return base::Command("curl", args).Output().first;
  };
  const std::string made = devenvs("POST", "/", R"({"name":"demo","path":")" + project + R"("})");
  EXPECT_TRUE(base::HasSuffix(made, "\n201")) << made << "\n" << output();
  EXPECT_TRUE(base::Contains(devenvs("GET", "/list", ""), R"("name":"demo")"));
  EXPECT_TRUE(base::HasSuffix(devenvs("POST", "/nosuch/start", ""), "\n404"));
  ASSERT_FALSE(postBackend("/usage/send").second);
  auto localEnvs = [&] {
    for (const auto& hb : sink.Heartbeats()) {
      if (hb.value("generated_at", "") == "request") return hb.value("devenvs_local_compose", int64_t{-1});
    }
    return int64_t{-1};
  };

  stopProduct();
  // The tracker's queue is drained at the latest when corehost stops.
  EXPECT_TRUE(await([&] { return localEnvs() >= 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(localEnvs(), 1);
  base::json::Any devenvEvent;
  auto devenvCreated = [&] {
    for (const auto& e : sink.Events()) {
      if (e.value("event", "") == "eventDevEnvironments" && e["properties"].value("route", "") == "/") return e;
    }
    return base::json::Any();
  };
  EXPECT_TRUE(await([&] { return !(devenvEvent = devenvCreated()).is_null(); }, std::chrono::seconds(30)))
      << log();
  if (!devenvEvent.is_null()) {
    const base::json::Any props = devenvEvent["properties"];
    EXPECT_EQ(props.value("action", ""), "request") << props.dump();
    EXPECT_EQ(props.value("status_code", 0), 201) << props.dump();
    EXPECT_EQ(props.value("has_host_dir", false), true) << props.dump();
  }
  const std::string bodies = sink.Bodies();
  EXPECT_FALSE(base::Contains(bodies, "canary")) << "a value of the user's reached the analytics";
}

}  // namespace
}  // namespace norvak::producttest
