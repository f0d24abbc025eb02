// The telemetry collector inside the running corehost, reached as the command-line tools reach
// it: OTLP over gRPC on the user-analytics socket, spoken by real curl. The socket is there
// while the user consents to usage analytics and goes when the consent is withdrawn.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

bool socketAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One empty trace export as a gRPC call: the five-byte frame of an empty message.
std::pair<std::string, base::Error> exportTraces(const std::string& socket, const std::string& frameFile) {
  base::Command c("curl", {"-sS", "-i", "--http2-prior-knowledge", "--max-time", "20", "--unix-socket", socket, "-H",
                           "content-type: application/grpc", "-H", "te: trailers", "--data-binary", "@" + frameFile,
                           "http://localhost/opentelemetry.proto.collector.trace.v1.TraceService/Export"});
  return c.Output();
}

TEST_F(CorehostTest, TheUserAnalyticsSocketAnswersOTLPWhileTheUserConsentsAndGoesWhenConsentIsWithdrawn) {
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

  auto [on, onErr] = curl(kBackendPipe, "/app/settings", R"({"analyticsEnabled":true})");
  ASSERT_FALSE(onErr) << onErr.Message();
  ASSERT_TRUE(await([&] { return socketAt(sock); }, std::chrono::seconds(30))) << "the socket did not come back\n" << log();
  auto [again, againErr] = exportTraces(sock, frame);
  ASSERT_FALSE(againErr) << againErr.Message();
  EXPECT_TRUE(base::Contains(again, "grpc-status: 0")) << again;

  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_FALSE(socketAt(sock)) << "the socket outlived corehost";
}

}  // namespace
}  // namespace norvak
