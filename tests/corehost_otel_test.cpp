// The telemetry collector inside the running corehost, reached as the command-line tools reach
// it: OTLP over gRPC on the user-analytics socket, spoken by real curl. The socket is there
// while the user consents to usage analytics and goes when the consent is withdrawn.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/command/defaultcontext.h"
#include "cli/context/store/store.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

bool socketAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The tools' context store under home.
std::shared_ptr<cli::context::store::Store> contextStore(const std::string& home) {
  return cli::context::store::New(home + "/.norvak/contexts", cli::command::DefaultContextStoreConfig());
}

// Whether the desktop context of the tools' store under home has its "otel" entry.
bool desktopContextHasOtel(const std::string& home) {
  auto meta = contextStore(home)->GetMetadata("desktop-linux");
  if (!meta.ok()) return false;
  auto* nc = cli::context::store::As<cli::command::NorvakContext>(meta->Metadata);
  return nc && nc->AdditionalFields && nc->AdditionalFields->contains("otel");
}

// One empty trace export as a gRPC call: the five-byte frame of an empty message.
std::pair<std::string, base::Error> exportTraces(const std::string& socket, const std::string& frameFile) {
  base::Command c("curl", {"-sS", "-i", "--http2-prior-knowledge", "--max-time", "20", "--unix-socket", socket, "-H",
                           "content-type: application/grpc", "-H", "te: trailers", "--data-binary", "@" + frameFile,
                           "http://localhost/opentelemetry.proto.collector.trace.v1.TraceService/Export"});
  return c.Output();
}

TEST_F(CorehostTest, TheUserAnalyticsSocketAnswersOTLPWhileTheUserConsentsAndGoesWhenConsentIsWithdrawn) {
  // The desktop context as the tools left it, with an "otel" entry from an earlier run.
  cli::command::NorvakContext desktop;
  desktop.Description = "desktop";
  desktop.AdditionalFields.emplace();
  (*desktop.AdditionalFields)["otel"] = base::json::RawMessage{R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"unix:///old.sock"})"};
  ASSERT_FALSE(contextStore(root_)->CreateOrUpdate(
      {"desktop-linux", std::make_shared<cli::context::store::Typed<cli::command::NorvakContext>>(desktop), {}}));
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  const std::string sock = localDir() + "/run/userAnalyticsOtlpHttp.sock";
  ASSERT_TRUE(await([&] { return socketAt(sock); }, std::chrono::seconds(60)))
      << "no collector socket at " << sock << "\n" << log();
  const std::string frame = dir_.path() + "/empty.grpc";
  std::ofstream(frame, std::ios::binary).write("\0\0\0\0\0", 5);
  auto [answer, err] = exportTraces(sock, frame);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(base::Contains(answer, "grpc-status: 0")) << answer;

  auto [off, offErr] = curl(kBackendPipe, "/app/settings", R"({"analyticsEnabled":false})");
  ASSERT_FALSE(offErr) << offErr.Message();
  EXPECT_TRUE(base::HasSuffix(off, "\n200")) << off;
  EXPECT_TRUE(await([&] { return !socketAt(sock); }, std::chrono::seconds(30))) << "the socket stayed\n" << log();
  // The tools stop sending to the collector, and start again with the consent.
  EXPECT_TRUE(await([&] { return !desktopContextHasOtel(root_); }, std::chrono::seconds(30)))
      << "the desktop context kept its \"otel\" entry\n" << log();

  auto [on, onErr] = curl(kBackendPipe, "/app/settings", R"({"analyticsEnabled":true})");
  ASSERT_FALSE(onErr) << onErr.Message();
  ASSERT_TRUE(await([&] { return socketAt(sock); }, std::chrono::seconds(30))) << "the socket did not come back\n" << log();
  EXPECT_TRUE(await([&] { return desktopContextHasOtel(root_); }, std::chrono::seconds(30)))
      << "no \"otel\" entry in the desktop context\n" << log();
  auto [again, againErr] = exportTraces(sock, frame);
  ASSERT_FALSE(againErr) << againErr.Message();
  EXPECT_TRUE(base::Contains(again, "grpc-status: 0")) << again;

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_FALSE(socketAt(sock)) << "the socket outlived corehost";
}

}  // namespace
}  // namespace norvak
