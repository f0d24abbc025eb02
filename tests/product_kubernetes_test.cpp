// The Kubernetes routes of the running product, as the UI and a user's curl reach them on the
// backend pipe: the cluster's state, a start that fails at its first step and says so in the
// state and its stream, and a stop through the VM's lifecycle server.
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

class ProductKubernetesTest : public ProductE2ETest {
 protected:
  std::string pipe() { return dir_ + "/pipes/norvakBackendApiServer"; }
  // A call with curl: the body and the status.
  std::pair<std::string, int> call(const std::string& method, const std::string& path) {
    base::Command c("curl", {"-sS", "--max-time", "120", "-X", method, "-w", "\n%{http_code}", "--unix-socket", pipe(),
                             "http://ipc" + path});
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << method << " " << path << ": " << err.Message();
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {out, 0};
    return {out.substr(0, nl), std::atoi(out.c_str() + nl + 1)};
  }
  base::json::Any state() {
    auto [body, status] = call("GET", "/kubernetes");
    EXPECT_EQ(status, 200) << body;
    return base::json::Any::parse(body, nullptr, false);
  }
};

TEST_F(ProductKubernetesTest, TheClusterStateFollowsAStartThatFailsAndAStopThroughTheVM) {
  startProduct();
  if (HasFatalFailure()) return;
  auto first = state();
  EXPECT_EQ(first["status"], "disabled") << first.dump();
  EXPECT_EQ(first["content"]["version"], "v1.32.2");

  // A reader of the stream, as the UI follows the start.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto [streamCtx, stopStream] = base::WithCancel(kBg);
  base::Command stream(streamCtx, "curl", {"-sS", "-N", "--unix-socket", pipe(), "http://ipc/kubernetes/events"});
  stream.Stdout = base::Stdio::Fd(fds[1]);
  ASSERT_FALSE(stream.Start());
  ::close(fds[1]);

  // Nothing pulls the cluster's images from the host in this build: the start ends there.
  auto [started, code] = call("POST", "/kubernetes/start");
  EXPECT_EQ(code, 500) << started;
  EXPECT_NE(started.find("pulling images"), std::string::npos) << started;
  auto failed = state();
  EXPECT_EQ(failed["status"], "failed to start") << failed.dump();
  EXPECT_EQ(failed["content"]["progressMessage"], "pulling images");
  EXPECT_FALSE(failed.value("error", std::string()).empty());

  // The stream carried the start's steps up to the failure.
  std::string seen;
  char buf[4096];
  while (!base::Contains(seen, "failed to start")) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("\"progressMessage\":\"pulling images\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"status\":\"failed to start\""), std::string::npos) << seen;
  stopStream();
  (void)stream.Wait();
  ::close(fds[0]);

  // The stop reaches the VM's lifecycle server and switches Kubernetes off again.
  auto [stopped, stopCode] = call("POST", "/kubernetes/stop");
  EXPECT_EQ(stopCode, 200) << stopped << "\n" << output();
  auto last = state();
  EXPECT_EQ(last["status"], "disabled") << last.dump();
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
