// A support bundle of the running product, gathered as a user runs medicor beside it and as the
// desktop asks corehost for one: with the engine running the VM's own entries come through
// corehost's forwarded diagnostics pipe and the bundle is uploaded; with the VM stopped the
// bundle holds everything else and says why the VM's part is missing.
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"
#include "standins/s3/s3.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

constexpr const char* kID = "0F8FAD5B-D9CB-469F-A165-70867728950E/20240229120000";

class ProductDiagnosticsTest : public ProductE2ETest {
 protected:
  struct Outcome {
    int code = -1;
    std::string out;
    std::string bundle;  // its path
  };
  Outcome gather(const std::vector<std::string>& extra, bool upload) {
    Outcome r;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(4));
    std::vector<std::string> args = {"-path", dir_ + "/bundles", "gather", "-id", kID};
    if (upload) args.insert(args.begin() + 3, "-upload");
    base::Command c(ctx, NORVAK_MEDICOR_PATH, args);
    c.Env = std::vector<std::string>{"NORVAK_FOLDERS_ROOT=" + root_, "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
                                     "HOME=" + root_ + "/home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    c.Env->insert(c.Env->end(), extra.begin(), extra.end());
    c.Stdout = base::Stdio::Capture(&r.out);
    c.Stderr = base::Stdio::Capture(&r.out);
    c.Run().IgnoreError();
    r.code = c.ExitCode();
    r.bundle = dir_ + "/bundles/" + kID + ".zip";
    return r;
  }
  static std::vector<std::string> entries(const std::string& bundle) {
    base::Command unzip("unzip", {"-Z1", bundle});
    auto [listing, err] = unzip.CombinedOutput();
    EXPECT_FALSE(err) << listing;
    return base::Split(listing, "\n");
  }
  static std::string entry(const std::string& bundle, const std::string& name) {
    base::Command unzip("unzip", {"-p", bundle, name});
    auto [text, err] = unzip.Output();
    EXPECT_FALSE(err) << name;
    return text;
  }
};

TEST_F(ProductDiagnosticsTest, TheVMsEntriesComeThroughThePipeAndWithTheVMStoppedTheBundleSaysWhy) {
  auto s3 = standins::s3::Server::Start({});
  ASSERT_TRUE(s3.ok()) << s3.error().Message();
  startProduct();
  if (HasFatalFailure()) return;
  ASSERT_EQ(curl("/_ping").first, "OK") << output();

  Outcome running = gather({"NORVAK_DIAGNOSTICS_S3_ENDPOINT=" + (*s3)->URL(), "NORVAK_DIAGNOSTICS_BUCKET=support-bundles"}, true);
  ASSERT_EQ(running.code, 0) << running.out;
  EXPECT_NE(running.out.find(std::string("Diagnostics ID:     ") + kID + " (uploaded)\n"), std::string::npos)
      << running.out;
  std::vector<std::string> names = entries(running.bundle);
  auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  auto under = [&](const std::string& prefix) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return base::HasPrefix(n, prefix); });
  };
  EXPECT_GT(under("vm/"), 0) << base::Join(names, "\n");
  EXPECT_TRUE(has("system.json")) << base::Join(names, "\n");
  auto puts = (*s3)->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bucket, "support-bundles");
  EXPECT_EQ(puts[0].key, std::string("incoming/3/") + kID + ".zip");
  EXPECT_EQ(puts[0].sha256, standins::s3::SHA256Hex(readFile(running.bundle)));

  // The desktop's way: corehost runs the installed medicor as its child and hands the outcome
  // out once.
  auto [asked, askErr] = postBackend("/diagnostics/gather");
  ASSERT_FALSE(askErr) << asked;
  ASSERT_TRUE(base::HasSuffix(asked, "\n200")) << asked;
  const std::string routed = base::json::Any::parse(bodyOf(asked))["path"].get<std::string>();
  auto state = [&] { return std::string(base::TrimSpace(bodyOf(backend("/diagnostics/status")))); };
  std::string outcome;
  EXPECT_TRUE(await([&] { return (outcome = state()) != R"({"state":"running"})"; }, std::chrono::minutes(4)));
  EXPECT_EQ(outcome, R"({"state":"ready"})") << output();
  EXPECT_EQ(state(), R"({"state":"notStarted"})");
  names = entries(routed);
  EXPECT_GT(under("vm/"), 0) << base::Join(names, "\n");
  // The bundle sits in a folder of its own, named by the diagnostics id, in corehost's temp folder.
  fs::remove(routed);
  std::error_code ec;
  fs::remove(fs::path(routed).parent_path(), ec);

  auto [stopped, stopErr] = postBackend("/engine/stop");
  ASSERT_FALSE(stopErr) << stopErr.Message();
  ASSERT_TRUE(base::HasSuffix(stopped, "\n200")) << stopped;
  ASSERT_TRUE(await([&] { return gone(vm_); }, std::chrono::minutes(1))) << output();

  Outcome without = gather({}, false);
  ASSERT_EQ(without.code, 0) << without.out;
  names = entries(without.bundle);
  EXPECT_EQ(under("vm/"), 0) << base::Join(names, "\n");
  EXPECT_TRUE(has("system.json")) << base::Join(names, "\n");
  const std::string log = entry(without.bundle, "diagnostics.log");
  EXPECT_NE(log.find("/diagnostics failed: "), std::string::npos) << log;
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
