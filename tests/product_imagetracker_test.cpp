// The image tracker as the product runs it: with its flag turned on through the feature routes,
// a container started in the VM's engine makes corehost ask the image-analysis service about
// the image's layers; while the flag is off nothing is asked.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "base/json_any.h"
#include "base/strings.h"
#include "standins/imageanalysis/imageanalysis.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

class ProductImageTrackerTest : public ProductE2ETest {
 protected:
  // The service's authority in the user's Root store, where corehost's clients find it.
  void trust(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ca, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509(ca, &der);
    X509_free(ca);
    fs::create_directories(root_ + "/.local/certstores/Root");
    std::ofstream(root_ + "/.local/certstores/Root/imageanalysis.cer", std::ios::binary)
        .write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
  }
};

TEST_F(ProductImageTrackerTest, TheFlagTurnedOnThroughTheFeatureRoutesSendsAStartedImagesLayersToTheService) {
  auto service = standins::imageanalysis::Server::Start({.tlsAuthority = "image analysis"});
  ASSERT_TRUE(service.ok()) << service.error().Message();
  (*service)->Answer(200, R"({"data":{"imagesByDiffIds":[{"matches":[],"images":[{"repository":{"badge":"norvak_official","repoName":"busybox"}}]}]}})");
  trust((*service)->CAPEM());
  if (HasFatalFailure()) return;
  // The maker's cloud at the stand-in's origin; no flag service is asked in this run.
  startProduct({"NORVAK_CLOUD_ORIGIN=" + (*service)->URL(), "CI=1"});
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  podman({"tag", kImage, "norvak.io/library/busybox:latest"});

  // While the flag is off: a container runs and an image with a second layer is made of it.
  base::json::Any features = base::json::Any::parse(bodyOf(backend("/features")), nullptr, false);
  ASSERT_TRUE(features.contains("TrackTrustedImages")) << features.dump();
  ASSERT_FALSE(features["TrackTrustedImages"]["enabled"].get<bool>());
  podman({"run", "--name", "marker", "norvak.io/library/busybox:latest", "sh", "-c", "echo off > /marker"});
  podman({"commit", "marker", "norvak.io/library/marked:1"});
  podman({"rm", "marker"});
  base::json::Any inspected = base::json::Any::parse(podman({"image", "inspect", "norvak.io/library/marked:1"}), nullptr, false);
  ASSERT_TRUE(inspected.is_array() && !inspected.empty()) << inspected.dump();
  const base::json::Any layers = inspected[0]["RootFS"]["Layers"];
  ASSERT_EQ(layers.size(), 2u) << inspected.dump();

  base::json::Any on = features["TrackTrustedImages"];
  on["enabled"] = true;
  std::string changed = backend("/features", base::json::Any{{"TrackTrustedImages", on}}.dump());
  ASSERT_TRUE(base::HasSuffix(changed, "\n200")) << changed;
  EXPECT_EQ(base::json::Any::parse(bodyOf(backend("/features")))["TrackTrustedImages"]["valueSource"], "override");

  podman({"run", "--rm", "norvak.io/library/marked:1", "sh", "-c", "exit 0"});
  std::vector<standins::imageanalysis::Question> asked;
  ASSERT_TRUE(await([&] { return !(asked = (*service)->Questions()).empty(); }, std::chrono::minutes(1))) << output();
  // The tracker follows the events in order: a question about the first container, asked while
  // the flag was off, would have come first.
  ASSERT_EQ(asked.size(), 1u) << asked[0].body;
  const auto& q = asked[0];
  EXPECT_EQ(q.feature, "runtime-trusted-image-tracking");
  EXPECT_TRUE(base::HasPrefix(q.contentType, "application/json"));
  EXPECT_TRUE(base::HasPrefix(q.query, "query($context:Context!$diffIds:[ID!]!){imagesByDiffIds(")) << q.body;
  EXPECT_EQ(base::json::Any(q.variables.diffIds), layers) << q.body;
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
