// The desktop's secrets: set through the secrets pipe, bound into the containers whose labels
// ask for them, read there through the VM's secrets file system, and refused where a policy
// does not admit the container's image.
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

TEST_F(ProductE2ETest, ASecretSetThroughThePipeIsReadInTheContainerThatAsksAndARefusingPolicyIsHonoured) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  const std::string pipe = dir_ + "/pipes/norvakJfs";
  auto jfs = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket", pipe, "-X", method};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://localhost" + path);
    base::Command c("curl", args);
    return c.Output().first;
  };
  const std::string value = "hunter2-in-the-vm";
  EXPECT_EQ(jfs("POST", "/policies", R"({"images":["*"],"name":"all"})"), "\n200") << output();
  EXPECT_EQ(jfs("POST", "/policies", R"({"images":["other/image"],"name":"others"})"), "\n200");
  EXPECT_EQ(jfs("POST", "/secrets", R"({"name":"db","policies":["all"],"value":")" + value + R"("})"), "\n200");
  EXPECT_EQ(jfs("POST", "/secrets", R"({"name":"guarded","policies":["others"],"value":"not-for-busybox"})"), "\n200");
  EXPECT_EQ(jfs("GET", "/secrets/db"), "{\"name\":\"db\",\"policies\":[\"all\"]}\n\n200");

  // The engine API's create, as a compose file or the engine's own client sends it.
  const std::string script =
      "cat /run/secrets/db; echo; cat /run/secrets/g 2>&1; echo; sh -c 'cat /run/secrets/db'; echo; echo done; "
      "exec sleep 600";
  const std::string created =
      postEngine("/containers/create?name=holder",
                 R"({"Image":")" + kImage + R"(","Cmd":["sh","-c",")" + script +
                     R"("],"Labels":{"x-secret:db":"/run/secrets/db","x-secret:guarded":"/run/secrets/g"}})");
  ASSERT_TRUE(base::HasSuffix(created, "\n201")) << created << output();
  ASSERT_EQ(postEngine("/containers/holder/start", "{}"), "\n204");
  std::string logs;
  ASSERT_TRUE(await([&] { return base::Contains(logs = podman({"logs", "holder"}), "done"); })) << logs;
  EXPECT_TRUE(base::HasPrefix(logs, value + "\n")) << logs;
  EXPECT_TRUE(base::Contains(logs, "Permission denied")) << logs;
  EXPECT_FALSE(base::Contains(logs, "not-for-busybox")) << logs;
  EXPECT_TRUE(base::Contains(logs, "\n" + value + "\ndone")) << "a grandchild is refused: " << logs;

  // A process the engine's exec started in the container.
  base::Command exec("podman", {"--url", host_, "exec", "holder", "cat", "/run/secrets/db"});
  auto [execOut, execErr] = exec.CombinedOutput();
  EXPECT_EQ(execOut, value) << execErr.Message();

  // A label naming a secret that is not stored fails the create.
  const std::string missing = postEngine(
      "/containers/create?name=nosecret",
      R"({"Image":")" + kImage + R"(","Cmd":["true"],"Labels":{"x-secret:nope":"/run/secrets/nope"}})");
  EXPECT_TRUE(base::Contains(missing, "no such secret: nope")) << missing;

  // With its record gone the secret is no longer readable, and its file goes too.
  EXPECT_EQ(jfs("DELETE", "/secrets/db"), "\n200");
  base::Command after("podman", {"--url", host_, "exec", "holder", "cat", "/run/secrets/db"});
  auto [afterOut, afterErr] = after.CombinedOutput();
  EXPECT_TRUE(afterErr) << afterOut;
  EXPECT_FALSE(base::Contains(afterOut, value)) << afterOut;
  EXPECT_EQ(jfs("GET", "/secrets"), "[{\"name\":\"guarded\",\"policies\":[\"others\"]}]\n\n200");
  EXPECT_FALSE(base::Contains(output(), value)) << "a secret's value reached corehost's log";

  podman({"rm", "-f", "-t", "0", "holder"});
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
