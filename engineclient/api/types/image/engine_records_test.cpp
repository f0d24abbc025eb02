// Decodes what a real engine answers into the records, and checks that writing them back and
// reading that again changes nothing.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/image/image.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::engineclient::api::types {
namespace {

// Prepares one engine, one image and one container that the tests share, because setting them up
// for each test would repeat the work. A test fetches JSON with Get, passes it through Stable and
// compares the decoded record with the arguments given to the create command below. The tests only
// read, so their order does not matter.
class EngineRecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!enginetest::Available()) return;
    auto engine = enginetest::Engine::Start();
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    // Stored before the import and the create, so that TearDownTestSuite still deletes the engine
    // when one of those assertions leaves this function early.
    engine_ = std::move(*engine).release();
    auto image = engine_->ImportBusybox("localhost/records:1");
    ASSERT_TRUE(image.ok()) << image.error().Message();
    // The container is created but not started, which is why the tests expect the state "created".
    // Changing an argument here means changing the matching expectation, such as 30s in
    // ContainerInspect.
    auto created = engine_->Run({"create", "--name", "records", "--label", "team=a", "--env", "X=1",
                                 "--health-cmd", "true", "--health-interval", "30s", "--expose", "8080/udp",
                                 "--memory", "64m", "--cap-add", "NET_ADMIN", "--ulimit", "nofile=1024:2048",
                                 "--workdir", "/tmp", "localhost/records:1", "sh", "-c", "sleep 100"});
    ASSERT_TRUE(created.ok()) << created.error().Message();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    // A null engine_ means that setup found no engine or could not start one; without the skip,
    // Get would dereference null.
    if (engine_ == nullptr) GTEST_SKIP() << "no engine on this machine";
  }

  // The engine's answer to GET path, through curl as any client would see it.
  static std::string Get(const std::string& path) {
    // With --fail an HTTP error status becomes a failed command instead of a body that would be
    // decoded as a record. The host "engine" only fills the URL, as the connection goes to the
    // socket.
    base::Command curl("curl", {"-sS", "--max-time", "60", "--fail", "--unix-socket", engine_->Socket(),
                                "http://engine/v1.41" + path});
    auto [out, err] = curl.Output();
    EXPECT_FALSE(err) << path << ": " << err.Message();
    return out;
  }

  // Decode, encode, decode again: the second encoding must equal the first.
  template <typename T>
  static T Stable(const std::string& answer) {
    // Two encodings are compared, not the encoding and the answer, so key order, spacing and
    // unknown keys in the answer make no difference, and T needs no equality operator.
    T first;
    base::Error err = base::json::Unmarshal(answer, first);
    EXPECT_FALSE(err) << err.Message() << "\n" << answer;
    std::string once = base::json::Marshal(first).value();
    T second;
    EXPECT_FALSE(base::json::Unmarshal(once, second));
    EXPECT_EQ(base::json::Marshal(second).value(), once);
    return first;
  }

  static inline enginetest::Engine* engine_ = nullptr;
};

TEST_F(EngineRecordsTest, ContainerInspect) {
  auto got = Stable<container::InspectResponse>(Get("/containers/records/json"));
  ASSERT_TRUE(got.ContainerJSONBase);
  const container::ContainerJSONBase& base = *got.ContainerJSONBase;
  EXPECT_EQ(base.Name, "/records");
  EXPECT_EQ(base.ID.size(), 64u);
  ASSERT_TRUE(base.State);
  EXPECT_EQ(base.State->Status, "created");
  ASSERT_TRUE(base.HostConfig);
  // 64m is 64 * 1024 * 1024 = 67108864 bytes.
  EXPECT_EQ(base.HostConfig->Memory, 64 << 20);
  ASSERT_TRUE(base.HostConfig->Ulimits);
  bool nofile = false;
  // Either spelling of the limit's name is accepted.
  for (const auto& u : *base.HostConfig->Ulimits) nofile |= u.Name == "RLIMIT_NOFILE" || u.Name == "nofile";
  EXPECT_TRUE(nofile);
  ASSERT_TRUE(got.Config);
  EXPECT_EQ(got.Config->Labels->at("team"), "a");
  EXPECT_EQ(got.Config->WorkingDir, "/tmp");
  EXPECT_EQ(got.Config->Cmd, (strslice::StrSlice{"sh", "-c", "sleep 100"}));
  EXPECT_TRUE(got.Config->ExposedPorts.count("8080/udp"));
  ASSERT_TRUE(got.Config->Healthcheck);
  EXPECT_EQ(got.Config->Healthcheck->Interval, std::chrono::seconds(30));
  bool env = false;
  // Searched rather than compared whole, since the list may hold other variables besides the one
  // given.
  for (const auto& e : got.Config->Env.value_or(std::vector<std::string>{})) env |= e == "X=1";
  EXPECT_TRUE(env);
}

TEST_F(EngineRecordsTest, ContainerList) {
  // Without all=1 the engine lists running containers only, and this one was never started.
  auto list = Stable<std::vector<container::Summary>>(Get("/containers/json?all=1"));
  // Holds only while the suite creates a single container; it also guards the indexing below.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Names, std::vector<std::string>{"/records"});
  EXPECT_EQ(list[0].Image, "localhost/records:1");
  EXPECT_EQ(list[0].State, "created");
  EXPECT_EQ(list[0].Labels->at("team"), "a");
  EXPECT_GT(list[0].Created, 0);
}

TEST_F(EngineRecordsTest, ImageInspectAndList) {
  auto inspect = Stable<image::InspectResponse>(Get("/images/localhost/records:1/json"));
  EXPECT_EQ(inspect.RepoTags, std::vector<std::string>{"localhost/records:1"});
  EXPECT_EQ(inspect.Os, "linux");
  EXPECT_GT(inspect.Size, 0);
  EXPECT_FALSE(inspect.RootFS.Layers.empty());

  auto list = Stable<std::vector<image::Summary>>(Get("/images/json"));
  ASSERT_EQ(list.size(), 1u);
  // Both endpoints must name the one imported image by the same ID.
  EXPECT_EQ(list[0].ID, inspect.ID);
  EXPECT_EQ(list[0].RepoTags, std::vector<std::string>{"localhost/records:1"});
}

TEST_F(EngineRecordsTest, NetworkList) {
  auto list = Stable<std::vector<network::Inspect>>(Get("/networks"));
  // The suite creates no network, so this relies on those the engine has by itself; an empty list
  // would let the loop pass without checking anything.
  ASSERT_FALSE(list.empty());
  for (const network::Inspect& n : list) {
    EXPECT_FALSE(n.Name.empty());
    EXPECT_FALSE(n.ID.empty());
    EXPECT_FALSE(n.Created.IsZero()) << n.Name;
  }
}

}  // namespace
}  // namespace norvak::engineclient::api::types
