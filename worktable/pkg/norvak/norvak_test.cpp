#include "worktable/pkg/norvak/norvak.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/api/types/disk_usage.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/api/types/registry/registry.h"
#include "standins/registry/registry.h"

namespace norvak::worktable::norvak {
namespace {

// worktable's client on the engine at host.
base::Result<engineclient::client::ClientPtr> clientOn(const std::string& host) {
  ::setenv("NORVAK_HOST", host.c_str(), 1);
  auto client = NewNorvakClient();
  ::unsetenv("NORVAK_HOST");
  return client;
}

TEST(TrimNULTest, NULBytesAtTheEndsOfAChunkGo) {
  EXPECT_EQ(TrimNUL(std::string_view("\0\0ab\0c\0\0", 8)), std::string_view("ab\0c", 4));
  EXPECT_EQ(TrimNUL(std::string_view("\0\0", 2)), "");
  EXPECT_EQ(TrimNUL("x"), "x");
}

TEST(NewNorvakClientTest, NORVAKHOSTNamesTheEngine) {
  ::setenv("NORVAK_HOST", "tcp://127.0.0.1:1", 1);
  auto c = NewNorvakClient();
  ::unsetenv("NORVAK_HOST");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->DaemonHost(), "tcp://127.0.0.1:1");
  auto pipe = NewNorvakClient();
  ASSERT_TRUE(pipe.ok()) << pipe.error().Message();
  EXPECT_EQ((*pipe)->DaemonHost(), kDefaultHost);
}

// The client speaks the API revision worktable is written against: an engine's newer version is
// not taken, an older one is, and NORVAK_API_VERSION pins it.
TEST(NewNorvakClientTest, TheVersionIsNegotiatedNeverAboveTheOneWorktableSpeaks) {
  struct Case {
    std::string engineVersion;
    std::string pinned;  // NORVAK_API_VERSION
    std::string pathPrefix;
  };
  const std::vector<Case> cases = {{"1.48", "", "/v1.44/"}, {"1.41", "", "/v1.41/"}, {"1.48", "v1.43", "/v1.43/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineVersion + " " + c.pinned);
    auto engine = engineclient::enginetest::FixtureEngine::Start([&](const httpclient::httptest::RecordedRequest& r) {
      if (base::Contains(r.Target, "/_ping")) return httpclient::httptest::Reply{200, {{"API-Version", c.engineVersion}}, "OK"};
      return httpclient::httptest::Reply{200, {{"Content-Type", "application/json"}}, "[]"};
    });
    ASSERT_TRUE(engine.ok());
    ::setenv("NORVAK_HOST", (*engine)->Host().c_str(), 1);
    if (!c.pinned.empty()) ::setenv("NORVAK_API_VERSION", c.pinned.c_str(), 1);
    auto client = NewNorvakClient();
    ::unsetenv("NORVAK_HOST");
    ::unsetenv("NORVAK_API_VERSION");
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto listed = (*client)->ContainerList(base::Context::Background(), {});
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    std::string last;
    for (const auto& r : (*engine)->Requests()) last = r.Target;
    EXPECT_TRUE(base::HasPrefix(last, c.pathPrefix + "containers/json")) << last;
    // A pinned version is kept as written.
    if (!c.pinned.empty()) EXPECT_EQ((*client)->ClientVersion(), c.pinned);
  }
}

// The engine's error answers, as this revision words them: by the reason phrase of the status,
// with the request's URL, and an empty JSON message as an empty message; the category still
// follows the status.
TEST(NewNorvakClientTest, ErrorAnswersAreWordedAsTheOlderRevisionWordsThem) {
  struct Case {
    std::string name;
    httpclient::httptest::Reply reply;
    std::string message;
    bool notFound;
  };
  const std::string url = "/v1.44/containers/web/json";
  const std::vector<Case> cases = {
      // The request's URL names the engine's socket as its host.
      {"empty 404", {404, {}, ""},
       "request returned Not Found for API route and version http://*" + url +
           ", check if the server supports the requested API version",
       true},
      {"empty JSON message", {500, {{"Content-Type", "application/json"}}, R"({"message":""})"},
       "Error response from daemon: ", false},
      {"JSON message", {404, {{"Content-Type", "application/json"}}, R"({"message":" No such container: web "})"},
       "Error response from daemon: No such container: web", true},
      {"bad JSON", {409, {{"Content-Type", "application/json"}}, "{"}, "Error reading JSON: *", false},
      {"text", {409, {{"Content-Type", "text/plain"}}, " busy\n"}, "Error response from daemon: busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engineclient::enginetest::FixtureEngine::Start([&](const httpclient::httptest::RecordedRequest& r) {
      if (base::Contains(r.Target, "/_ping")) return httpclient::httptest::Reply{200, {{"API-Version", "1.48"}}, "OK"};
      return c.reply;
    });
    ASSERT_TRUE(engine.ok());
    auto client = clientOn((*engine)->Host().c_str());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto got = (*client)->ContainerInspect(base::Context::Background(), "web");
    ASSERT_FALSE(got.ok());
    // "*" stands for any text.
    const std::string msg = got.error().Message();
    const size_t star = c.message.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(msg, c.message);
    } else {
      EXPECT_TRUE(base::HasPrefix(msg, c.message.substr(0, star)) && base::HasSuffix(msg, c.message.substr(star + 1)))
          << msg;
    }
    EXPECT_EQ(engineclient::errdefs::IsNotFound(got.error()), c.notFound);
  }
}

// Identifiers go into paths as given; only an inspect refuses an empty one, as not found and
// before any request.
TEST(NewNorvakClientTest, IdentifiersReachTheEngineAsGiven) {
  auto engine = engineclient::enginetest::FixtureEngine::Start([](const httpclient::httptest::RecordedRequest& r) {
    if (base::Contains(r.Target, "/_ping")) return httpclient::httptest::Reply{200, {{"API-Version", "1.44"}}, "OK"};
    return httpclient::httptest::Reply{204, {}, ""};
  });
  ASSERT_TRUE(engine.ok());
  auto client = clientOn((*engine)->Host().c_str());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto bg = base::Context::Background();
  auto inspected = (*client)->ContainerInspect(bg, "");
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error().Message(), "Error: No such container: ");
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(inspected.error()));
  EXPECT_TRUE((*engine)->Requests().empty());
  // The cluster's objects too: an inspect of an empty one, and an empty name of the other
  // families' inspects, fail the same way.
  auto node = (*client)->NodeInspectWithRaw(bg, "");
  ASSERT_TRUE(node.second);
  EXPECT_EQ(node.second.Message(), "Error: No such node: ");
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(node.second));
  EXPECT_TRUE(engineclient::errdefs::IsNotFound((*client)->SecretInspectWithRaw(bg, "").second));
  EXPECT_TRUE(engineclient::errdefs::IsNotFound((*client)->TaskInspectWithRaw(bg, "").second));
  EXPECT_TRUE((*engine)->Requests().empty());
  EXPECT_FALSE((*client)->ContainerStop(bg, " web ", {}));
  // The path's join drops the slash an empty one leaves, as the engine's own client's does.
  EXPECT_FALSE((*client)->VolumeRemove(bg, "", false));
  EXPECT_FALSE((*client)->NodeRemove(bg, " n1 ", {}));
  EXPECT_FALSE((*client)->ServiceRemove(bg, " "));
  (*client)->NodeInspectWithRaw(bg, " n1 ").second.IgnoreError();  // only its path is looked at
  std::vector<std::string> targets;
  for (const auto& r : (*engine)->Requests()) {
    if (!base::Contains(r.Target, "/_ping")) targets.push_back(r.Target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1.44/containers/%20web%20/stop", "/v1.44/volumes",
                                               "/v1.44/nodes/%20n1%20", "/v1.44/services/%20", "/v1.44/nodes/%20n1%20"}));
}

// Operations of this revision's form on an engine of API 1.41: a mount's recursive-bind option
// goes to the engine unchecked, the build-cache prune always sends its one limit, and the image
// calls take no platform.
TEST(NewNorvakClientTest, OperationsTakeTheOlderRevisionsForm) {
  auto engine = engineclient::enginetest::FixtureEngine::Start([](const httpclient::httptest::RecordedRequest& r) {
    if (base::Contains(r.Target, "/_ping")) return httpclient::httptest::Reply{200, {{"API-Version", "1.41"}}, "OK"};
    if (base::Contains(r.Target, "/containers/create")) {
      return httpclient::httptest::Reply{201, {{"Content-Type", "application/json"}}, R"({"Id":"c1","Warnings":[]})"};
    }
    if (base::Contains(r.Target, "/history")) return httpclient::httptest::Reply{200, {{"Content-Type", "application/json"}}, "[]"};
    return httpclient::httptest::Reply{200, {{"Content-Type", "application/json"}}, R"({"SpaceReclaimed":0})"};
  });
  ASSERT_TRUE(engine.ok());
  auto client = clientOn((*engine)->Host().c_str());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto bg = base::Context::Background();
  engineclient::api::types::container::Config config;
  config.Image = "busybox";
  engineclient::api::types::container::HostConfig host;
  engineclient::api::types::mount::Mount bind{"bind", "/src", "/dst"};
  bind.BindOptions.emplace();
  bind.BindOptions->ReadOnlyForceRecursive = true;
  host.Mounts = std::vector<engineclient::api::types::mount::Mount>{bind};
  auto created = (*client)->ContainerCreate(bg, &config, &host, nullptr, nullptr, "");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_TRUE((*client)->BuildCachePrune(bg, {}).ok());
  // The image archive, history and push calls: no platform reaches the engine, which this
  // revision does not ask for, nor a version error for one.
  auto history = (*client)->ImageHistory(bg, "busybox");
  EXPECT_TRUE(history.ok()) << history.error().Message();
  auto loaded = (*client)->ImageLoad(bg, httpclient::StringBody("tar"), true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_TRUE(loaded->JSON);
  loaded->Body->Close().IgnoreError();  // the answer is not looked at
  auto saved = (*client)->ImageSave(bg, {"a", "b:1"});
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  (*saved)->Close().IgnoreError();  // as above
  engineclient::api::types::image::PushOptions push;
  push.Platform = engineclient::api::types::ocispec::Platform{};
  push.Platform->OS = "linux";
  push.Platform->Architecture = "arm64";
  auto pushed = (*client)->ImagePush(bg, "example.com/team/app", push);
  ASSERT_TRUE(pushed.ok()) << pushed.error().Message();
  (*pushed)->Close().IgnoreError();  // as above
  auto digest = (*client)->ImagePush(bg, "busybox@sha256:" + std::string(64, 'a'), {});
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().Message(), "cannot push a digest reference");
  std::vector<std::string> seen;
  for (const auto& r : (*engine)->Requests()) {
    if (base::Contains(r.Target, "/containers/create")) {
      EXPECT_TRUE(base::Contains(r.Body, R"("ReadOnlyForceRecursive":true)")) << r.Body;
    }
    if (base::Contains(r.Target, "/images/load")) {
      EXPECT_EQ(r.Header.Get("Content-Type"), "application/x-tar");
    }
    if (!base::Contains(r.Target, "/_ping")) seen.push_back(r.Method + " " + r.Target);
  }
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "POST /v1.41/containers/create");
  EXPECT_TRUE(base::HasPrefix(seen[1], "POST /v1.41/build/prune?")) << seen[1];
  EXPECT_TRUE(base::Contains(seen[1], "keep-storage=0")) << seen[1];
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{"GET /v1.41/images/busybox/history", "POST /v1.41/images/load?quiet=1",
                                      "GET /v1.41/images/get?names=a&names=b%3A1",
                                      "POST /v1.41/images/example.com/team/app/push?tag=latest"}));
}

// The transport of a network host keeps its idle connections until the engine closes them and
// takes compressed answers; the pipe's asks for none.
TEST(NewNorvakClientTest, TheTransportKeepsIdleConnectionsAndTakesCompressedAnswers) {
  for (const auto& [host, compressed] : std::vector<std::pair<std::string, bool>>{{"tcp://127.0.0.1:1", true},
                                                                                   {"npipe:////./pipe/engine", false}}) {
    SCOPED_TRACE(host);
    auto client = clientOn(host);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    const auto& tr = (*client)->baseTransport();
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->MaxIdleConns, 0);
    EXPECT_EQ(tr->IdleConnTimeout.count(), 0);
    EXPECT_EQ(tr->DisableCompression, !compressed);
  }
}

// Transport failures: a refused connection is the connection-failed error, any other (an engine
// that speaks no HTTP, with its hint) a plain one, which the ping then tries again with GET;
// both fall in the unknown category.
TEST(NewNorvakClientTest, TransportFailuresFallInTheUnknownCategory) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string garbled = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::atomic<int> connections{0};
  std::thread speaker([&] {
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
      ++connections;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, "SSH-2.0-OpenSSH\r\n\r\n", 19);
    }
  });
  struct Case {
    std::string host;
    std::string message;  // a part of it
    bool connectionFailed;
  };
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:1", "Cannot connect to the Norvak daemon at tcp://127.0.0.1:1. Is the norvak daemon running?",
       true},
      {garbled,
       "malformed HTTP response \"SSH-2.0-OpenSSH\\r\".\n* Are you trying to connect to a TLS-enabled daemon without TLS?",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = clientOn(c.host.c_str());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto got = (*client)->ContainerList(base::Context::Background(), {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Contains(got.error().Message(), c.message)) << got.error().Message();
    EXPECT_EQ(engineclient::client::IsErrConnectionFailed(got.error()), c.connectionFailed);
    EXPECT_TRUE(engineclient::errdefs::IsUnknown(got.error())) << got.error().Message();
  }
  // The ping's HEAD, its GET, then the request itself.
  EXPECT_EQ(connections.load(), 3);
  ::shutdown(fd, SHUT_RDWR);
  speaker.join();
  ::close(fd);
}

// worktable's client on a real engine, shared by the suite's tests, with a registry behind a
// password that the engine reaches over plain HTTP.
class RealEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    standins::registry::Options options;
    options.users = {{kUser, kPassword}};
    options.token_auth = true;
    auto registry = standins::registry::Server::Start(options);
    if (!registry.ok()) {
      failure_ = registry.error().Message();
      return;
    }
    registry_ = registry->release();
    registriesConf_ = std::filesystem::temp_directory_path() / ("worktable-registries-" + std::to_string(::getpid()));
    std::ofstream(registriesConf_) << "[[registry]]\nlocation = \"" << registry_->Host() << "\"\ninsecure = true\n";
    ::setenv("CONTAINERS_REGISTRIES_CONF", registriesConf_.c_str(), 1);
    auto started = engineclient::enginetest::Engine::Start();
    if (!started.ok()) {
      failure_ = started.error().Message();
      return;
    }
    engine_ = started->release();
    if (auto imported = engine_->ImportBusybox(); !imported.ok()) failure_ = imported.error().Message();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete registry_;
    registry_ = nullptr;
    ::unsetenv("CONTAINERS_REGISTRIES_CONF");
    std::error_code ec;
    if (!registriesConf_.empty()) std::filesystem::remove(registriesConf_, ec);
  }
  void SetUp() override {
    if (!engine_ && failure_.empty()) GTEST_SKIP() << "no engine on this machine";
    ASSERT_EQ(failure_, "");
  }
  static constexpr const char* kUser = "dev";
  static constexpr const char* kPassword = "s3cret";
  static inline engineclient::enginetest::Engine* engine_ = nullptr;
  static inline standins::registry::Server* registry_ = nullptr;
  static inline std::string registriesConf_;
  static inline std::string failure_;
};

// A push goes through the engine to the registry with the credentials the client hands it; the
// engine's refusal of wrong or missing ones arrives in the push's stream, and nothing is stored.
TEST_F(RealEngineTest, APushReachesTheRegistryOnlyWithItsCredentials) {
  auto client = clientOn(engine_->Host());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto bg = base::Context::Background();
  struct Case {
    std::string name;
    std::string repo;
    std::optional<std::string> password;  // none: no credentials at all
    bool stored;
  };
  const std::vector<Case> cases = {{"right password", "team/app", kPassword, true},
                                   {"wrong password", "team/wrong", "guess", false},
                                   {"no credentials", "team/none", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = registry_->Host() + "/" + c.repo + ":1";
    ASSERT_TRUE(engine_->Run({"tag", "localhost/busybox:latest", ref}).ok());
    engineclient::api::types::image::PushOptions options;
    if (c.password) {
      auto auth = engineclient::api::types::registry::EncodeAuthConfig(
          {.Username = kUser, .Password = *c.password, .ServerAddress = registry_->Host()});
      ASSERT_TRUE(auth.ok());
      options.RegistryAuth = *auth;
    }
    auto pushed = (*client)->ImagePush(bg, ref, options);
    ASSERT_TRUE(pushed.ok()) << pushed.error().Message();
    auto stream = httpclient::ReadAll(**pushed);
    (*pushed)->Close().IgnoreError();  // read whole
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    const std::string digest = registry_->ManifestDigest(c.repo, "1");
    if (c.stored) {
      EXPECT_FALSE(base::Contains(*stream, "errorDetail")) << *stream;
      ASSERT_FALSE(digest.empty()) << *stream;
      // The engine's account of the push names what the registry now holds.
      EXPECT_TRUE(base::Contains(*stream, digest)) << *stream;
    } else {
      EXPECT_TRUE(base::Contains(*stream, "errorDetail") && base::Contains(*stream, "unauthorized")) << *stream;
      EXPECT_EQ(digest, "");
    }
  }
}

// An image's history, and the image saved and loaded back, in this revision's forms.
TEST_F(RealEngineTest, AnImageGoesOutAndComesBackInTheOlderRevisionsForms) {
  auto client = clientOn(engine_->Host());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto bg = base::Context::Background();
  const std::string image = "localhost/busybox:latest";
  auto history = (*client)->ImageHistory(bg, image);
  ASSERT_TRUE(history.ok()) << history.error().Message();
  EXPECT_FALSE(history->empty());
  auto saved = (*client)->ImageSave(bg, {image});
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  auto tar = httpclient::ReadAll(**saved);
  (*saved)->Close().IgnoreError();  // read whole
  ASSERT_TRUE(tar.ok());
  ASSERT_GT(tar->size(), 512u);
  auto loaded = (*client)->ImageLoad(bg, httpclient::StringBody(*tar), true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto answer = httpclient::ReadAll(*loaded->Body);
  loaded->Body->Close().IgnoreError();  // read whole
  EXPECT_TRUE(answer.ok() && base::Contains(*answer, "busybox")) << answer.value_or("");
}

// Commands in a running container.
TEST_F(RealEngineTest, ContainerExecOutputReachesTheLogAndTheExitCodeDecides) {
  ASSERT_TRUE(engine_->Run({"run", "-d", "--name", "clone", "localhost/busybox:latest", "sleep", "600"}).ok());
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine_->Host()),
                                                         engineclient::client::WithAPIVersionNegotiation()});
  ASSERT_TRUE(client.ok());
  EngineClient ec(*client);
  const auto bg = base::Context::Background();
  progress::MemoryLogger log;
  EXPECT_FALSE(ec.ContainerExecWorkdir(bg, "clone", {"sh", "-c", "pwd; echo $K"}, {"K=v"}, "", log, "/tmp"));
  EXPECT_EQ(log.lines, "/tmp\nv\n");
  log.lines.clear();
  EXPECT_FALSE(ec.ContainerExec(bg, "clone", {"true"}, {}, "", log));
  EXPECT_EQ(log.lines, "");
  base::Error failed = ec.ContainerExec(bg, "clone", {"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, "", log);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "exit code 3");
  EXPECT_TRUE(base::Contains(log.lines, "out\n") && base::Contains(log.lines, "err\n")) << log.lines;
  // Cancelling while a command runs cuts its output.
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ec.ContainerExec(ctx, "clone", {"sleep", "30"}, {}, "", log));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace norvak::worktable::norvak
