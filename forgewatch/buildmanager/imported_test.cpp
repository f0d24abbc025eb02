// The build-history manager's answers for imported builds, through the store they were
// imported into and a builder manager on a command line without an engine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/process.h"
#include "forgewatch/buildmanager/manager.h"
#include "forgewatch/errdefs/errdefs.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::buildmanager {
namespace {

namespace fs = std::filesystem;
namespace v1 = tavro::craftmill::v1;

class ImportedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", dir_.Join("home"));
    env_.Set("NORVAK_CONFIG", dir_.Join("home/.norvak"));
    env_.Set("NORVAK_HOST", "unix://" + dir_.Join("no-engine.sock"));
    fs::create_directories(dir_.Join("home/.norvak"));
    auto ref = norvakcli::Ref::New();
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    auto bm = buildermanager::Manager::New(*ref);
    ASSERT_TRUE(bm.ok()) << bm.error().Message();
    buildstore::Opt opt;
    opt.StoragePath = dir_.Join("store");
    opt.gcStartDelay = std::chrono::hours(1);
    auto store = buildstore::Store::New(base::Context::Background(), opt);
    ASSERT_TRUE(store.ok());
    store_ = *store;
    importRecord();
    auto m = Manager::New({*bm, store_, {}});
    ASSERT_TRUE(m.ok());
    m_ = *m;
  }

  std::string blob(const std::string& data) {
    const std::string d = buildstore::DigestOf(data);
    std::ofstream(layout() + "/blobs/sha256/" + d.substr(7), std::ios::binary) << data;
    return d;
  }
  std::string layout() const { return dir_.Join("layout"); }

  void importRecord(const std::string& ref = "r1") {
    fs::create_directories(layout() + "/blobs/sha256");
    // Two progress messages, each a little-endian length and the message.
    std::string logs;
    for (const char* name : {"first", "second"}) {
      v1::StatusResponse m;
      m.add_vertexes()->set_name(name);
      const std::string bytes = m.SerializeAsString();
      const uint32_t n = static_cast<uint32_t>(bytes.size());
      logs += std::string{char(n & 255), char(n >> 8 & 255), char(n >> 16 & 255), char(n >> 24)} + bytes;
    }
    google::rpc::Status failure;
    failure.set_code(13);
    failure.set_message("step failed");
    const std::string trace =
        R"({"Name":"b","SpanContext":{"TraceID":"0123456789abcdef0123456789abcdef","SpanID":"00000000000000a1"},)"
        R"("Parent":{"TraceID":"00000000000000000000000000000000","SpanID":"0000000000000000"}})";
    traceDigest_ = blob(trace);
    // The name and identity come from the attributes and the stored local state.
    const std::string cfg = blob(R"({"Ref":")" + ref + R"(","FrontendAttrs":{"target":"web"},)"
                                 R"("localState":{"Target":"web","LocalPath":"/home/u/proj",)"
                                 R"("NorvakfilePath":"/home/u/proj/build/Norvakfile"},)"
                                 R"("logs":{"digest":")" + blob(logs) + R"("},"trace":{"digest":")" + traceDigest_ +
                                 R"("},"externalError":{"digest":")" + blob(failure.SerializeAsString()) +
                                 R"("},"completedAt":"2025-03-21T13:26:59Z","DefaultPlatform":"linux/amd64"})");
    const std::string m = blob(R"({"config":{"mediaType":"application/vnd.craftmill.historyrecord.v0","digest":")" +
                               cfg + R"(","size":1}})");
    std::ofstream(layout() + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    std::ofstream(layout() + "/index.json")
        << R"({"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + m + R"(","size":1}]})";
    base::Command tar("tar", {"-C", layout(), "-czf", dir_.Join("a.tgz"), "."});
    ASSERT_FALSE(tar.Run());
    std::ifstream in(dir_.Join("a.tgz"), std::ios::binary);
    auto refs = store_->Import(base::Context::Background(), [&in](char* buf, size_t n) -> base::Result<size_t> {
      in.read(buf, static_cast<std::streamsize>(n));
      return static_cast<size_t>(in.gcount());
    });
    ASSERT_TRUE(refs.ok()) << refs.error().Message();
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<buildstore::Store> store_;
  std::shared_ptr<Manager> m_;
  std::string traceDigest_;
};

TEST_F(ImportedTest, ListedStreamedAndRead) {
  const base::Context bg = base::Context::Background();
  const LocalState stored{"web", "/home/u/proj", "/home/u/proj/build/Norvakfile"};
  const uint64_t identity = buildIdentity({{"target", "web"}}, &stored);
  for (const std::string builder : {"", ".imported"}) {
    auto list = m_->List(bg, {builder, ""});
    ASSERT_TRUE(list.ok()) << list.error().Message();
    auto all = nlohmann::json::parse(*list);
    ASSERT_EQ(all.size(), 1u);
    const auto& e = all[0];
    EXPECT_EQ(e["Type"], "");
    EXPECT_EQ(e["Record"]["Ref"], ".imported/_/r1");
    EXPECT_EQ(e["Builder"]["Name"], ".imported");
    EXPECT_EQ(e["Builder"]["Driver"], "import");
    EXPECT_EQ(e["DefaultPlatform"], "linux/amd64");
    EXPECT_EQ(e["LocalState"]["BuilderName"], ".imported");
    EXPECT_EQ(e["Name"], "proj/build (web)");
    EXPECT_EQ(e["Identity"], identity);
  }
  EXPECT_EQ(*m_->List(bg, {"other", ""}), "[]");
  EXPECT_EQ(nlohmann::json::parse(*m_->List(bg, {"", ".imported/_/r1"})).size(), 1u);
  {
    // Read again from the store's index, as after a restart: the same name and identity.
    buildstore::Opt opt;
    opt.StoragePath = dir_.Join("store");
    opt.gcStartDelay = std::chrono::hours(1);
    auto again = buildstore::Store::New(bg, opt);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    auto b = (*again)->Get("r1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Name, "proj/build (web)");
    EXPECT_EQ(b->Identity, identity);
  }
  EXPECT_EQ(m_->List(bg, {"", "a/b"}).error().Message(), "invalid reference \"a/b\"");
  EXPECT_EQ(m_->List(bg, {"", ".imported/_/nope"}).error().Message(), "no such imported build \".imported/_/nope\"");

  std::vector<std::string> events;
  auto collect = [&events](const std::string& j) {
    events.push_back(j);
    return base::Error{};
  };
  ASSERT_FALSE(m_->ListenBuild(bg, ".imported", "_", "r1", collect));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0])["Type"], "update");
  EXPECT_TRUE(base::Is(m_->ListenBuild(bg, ".imported", "_", "nope", collect), errdefs::ErrRecordNotFound));

  events.clear();
  ASSERT_FALSE(m_->Status(bg, ".imported", "_", "r1", collect));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events[1])["vertexes"][0]["name"], "second");

  auto st = m_->Error(bg, ".imported", "_", "r1");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ(nlohmann::json::parse(**st)["message"], "step failed");

  auto traces = m_->Traces(bg, ".imported", "_", traceDigest_, "jaeger");
  ASSERT_TRUE(traces.ok()) << traces.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*traces)["traceID"], "0123456789abcdef0123456789abcdef");

  std::string bytes;
  ASSERT_FALSE(m_->WriteBlob(bg, ".imported", "_", traceDigest_, [&bytes](std::string_view b) {
    bytes.append(b);
    return base::Error{};
  }));
  EXPECT_EQ(buildstore::DigestOf(bytes), traceDigest_);

  // A second build of the same project is listed beside the first, under the same identity.
  importRecord("r2");
  auto same = m_->List(bg, {"", ".imported/_/r1"});
  ASSERT_TRUE(same.ok()) << same.error().Message();
  std::set<std::string> refs;
  for (const auto& e : nlohmann::json::parse(*same)) {
    refs.insert(e["Record"]["Ref"].get<std::string>());
    EXPECT_EQ(e["Identity"], identity);
  }
  EXPECT_EQ(refs, (std::set<std::string>{".imported/_/r1", ".imported/_/r2"})) << *same;

  EXPECT_EQ(m_->Delete(bg, {"a/b"}).Message(), "invalid reference \"a/b\"");
  ASSERT_FALSE(m_->Delete(bg, {".imported/_/r1", ".imported/_/r2"}));
  EXPECT_EQ(*m_->List(bg, {"", ""}), "[]");
}

}  // namespace
}  // namespace norvak::forgewatch::buildmanager
