// The boot's trace parent and the switch of tracing by the settings.
#include "osmason/pkg/init/pkg/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/telemetry/trace.h"

namespace norvak::osmason::init::telemetry {
namespace {

namespace fs = std::filesystem;

constexpr const char* kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("telemetry-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST(Paths, CommandLineAndCollector) {
  EXPECT_EQ("/proc/cmdline", cmdlinePath(false));
  EXPECT_EQ("/run/telemetry/startup_tracecontext", cmdlinePath(true));
  EXPECT_EQ("unix:///run/host-services/system-telemetry.otlp.grpc.sock", otlpEndpoint());
}

TEST_F(Files, TraceParent) {
  EXPECT_EQ(kParent, tryReadTraceParent(Write("wsl", std::string("traceparent=") + kParent + "\n")));
  EXPECT_EQ(kParent, tryReadTraceParent(Write("nul", std::string("quiet") + '\0' + "traceparent=" + kParent)));
  EXPECT_EQ("", tryReadTraceParent(Write("none", "quiet")));
  EXPECT_EQ("", tryReadTraceParent((dir_ / "missing").string()));
}

TEST_F(Files, NoTraceParentNoTracing) {
  auto bg = base::Context::Background();
  auto s = SetupFromTraceContext(bg, "init", false, Write("cmdline", "quiet"));
  EXPECT_FALSE(s.shutdown);
  EXPECT_EQ("", norvak::telemetry::MarshalToTraceParent(s.ctx));
}

TEST_F(Files, TheTraceParentBecomesTheRemoteParent) {
  auto ctx = UnmarshalFromTraceParent(base::Context::Background(), kParent);
  EXPECT_EQ(kParent, norvak::telemetry::MarshalToTraceParent(ctx));
  EXPECT_EQ("", norvak::telemetry::MarshalToTraceParent(UnmarshalFromTraceParent(base::Context::Background(), "00-zz")));
}

TEST_F(Files, SettingsSwitch) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(SetupFromMetadataService(bg, "lifecycle-server", Write("off", "false\n")).shutdown);
  EXPECT_FALSE(SetupFromMetadataService(bg, "lifecycle-server", Write("yes", "yes")).shutdown);  // logged
  EXPECT_FALSE(SetupFromMetadataService(bg, "lifecycle-server", (dir_ / "missing").string()).shutdown);
}

}  // namespace
}  // namespace norvak::osmason::init::telemetry
