/*
 * Runs the distribution client end to end against a test registry, keeping the model store, the
 * configuration folder and the sample model in one temporary directory. The fixture starts the
 * registry and the client before each test. Tests then push the sample file, pull it by reference
 * and check the returned errors, the progress lines, the store's listing and what the registry
 * recorded. A push has to come before any pull that should succeed. A derived fixture turns
 * authentication on, and the last test builds a client with no fixture at all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "cli/config/config.h"
#include "lodestow/distribution/distribution.h"
#include "lodestow/gguf/gguf_testing.h"
#include "platform/env_testing.h"
#include "standins/registry/registry.h"

namespace norvak::lodestow::distribution {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order of declaration: the client goes first, then the registry,
// and the temporary directory holding the store outlives both. Keep that order when adding
// members.
class DistributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture only names this folder; the test with saved credentials creates it and fills it.
    env.Set("NORVAK_CONFIG", dir.Join("config"));
    // options() is virtual and is called here rather than in a constructor, so the override of a
    // derived fixture takes effect.
    reg = standins::registry::Server::Start(options()).value();
    client = Client::NewClient({WithStoreRootPath(dir.Join("models"))}).value();
    gguf::testing::Write(dir.Join("tiny.gguf"));
  }
  virtual standins::registry::Options options() { return {}; }
  std::string ref(const std::string& repo) { return reg->Host() + "/" + repo; }
  std::string push(const std::string& repo) {
    auto err = client->PushModel(base::Context::Background(), dir.Join("tiny.gguf"), ref(repo));
    // ASSERT macros need a function returning void, so a failed push is recorded with EXPECT and
    // the caller still gets the reference.
    EXPECT_FALSE(err) << err.Message();
    return ref(repo);
  }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::unique_ptr<standins::registry::Server> reg;
  std::shared_ptr<Client> client;
};

TEST_F(DistributionTest, PushesPullsListsAndDeletesAModel) {
  const std::string r = push("ns/tiny:q");
  std::vector<std::string> lines;
  auto err = client->PullModel(base::Context::Background(), r, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Downloaded: ", 0), 0u) << lines[0];
  auto list = client->ListModels().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Tags(), std::vector<std::string>{r});
  // The name comes from file type 1 in the header, not from the tensors, which the sample declares
  // with type 0 (F32).
  EXPECT_EQ(list[0]->Config().value().Quantization, "F16");
  EXPECT_EQ(base::ReadFile(list[0]->GGUFPath().value()).value(), base::ReadFile(dir.Join("tiny.gguf")).value());
  // The registry holds what the store holds, byte for byte.
  EXPECT_EQ(reg->ManifestDigest("ns/tiny", "q"), list[0]->ID().value());

  // The same digest under another name downloads nothing and adds the name.
  const std::string digest = list[0]->ID().value();
  lines.clear();
  // Forgets the requests of the push and the first pull, so the check for "/blobs/" below sees
  // just those of the second pull.
  reg->ClearRequests();
  // Opens the same store directory a second time to get the manifest exactly as stored. Publishing
  // those very bytes gives the new tag the same digest; a re-encoded manifest might not.
  auto stored = store::LocalStore::New(client->GetStorePath()).value()->Read(digest).value();
  reg->PutManifest("ns/tiny", "other", types::MediaTypeOCIManifest, stored->RawManifest().value());
  ASSERT_FALSE(client->PullModel(base::Context::Background(), ref("ns/tiny:other"), [&](std::string_view l) {
    lines.emplace_back(l);
  }));
  EXPECT_EQ(client->GetModel(ref("ns/tiny:other")).value()->Tags(), (std::vector<std::string>{r, ref("ns/tiny:other")}));
  for (const auto& q : reg->Requests()) EXPECT_EQ(q.Target.find("/blobs/"), std::string::npos) << q.Target;
  ASSERT_EQ(lines.size(), 1u);
  // The sample file has 704 bytes: a 295-byte header padded to 320, then 384 bytes of tensor data.
  // A size that small rounds to 0.00 MB.
  EXPECT_EQ(lines[0].rfind("Using cached model: 0.00 MB", 0), 0u) << lines[0];

  // The model now has two names, so both are deleted before the list is expected to be empty.
  ASSERT_FALSE(client->DeleteModel(r));
  ASSERT_FALSE(client->DeleteModel(ref("ns/tiny:other")));
  EXPECT_TRUE(client->ListModels().value().empty());
  EXPECT_TRUE(base::Is(client->GetModel(r).error(), ErrModelNotFound));
  // Stricter than the check above: the error must be the sentinel object itself, not one that
  // wraps it.
  EXPECT_EQ(client->GetModel(r).error().get(), ErrModelNotFound.get());
}

TEST_F(DistributionTest, ClassifiesRegistryFailures) {
  // A null progress callback is accepted; the failing pulls of this test pass none.
  auto unknown = client->PullModel(base::Context::Background(), ref("ns/absent"), nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(base::Is(unknown, ErrModelNotFound));
  // The error classes must stay apart, because callers tell a missing model from a refused login
  // by them.
  EXPECT_FALSE(base::Is(unknown, ErrUnauthorizedAccess));
  EXPECT_EQ(unknown.Message(), "failed to pull model \"" + ref("ns/absent") + "\": MANIFEST_UNKNOWN - Model not found");

  // Upper-case letters and a space are not allowed in a repository name, so this fails as a
  // reference and the registry's answer plays no part.
  auto bad = client->PullModel(base::Context::Background(), "Not/A Reference", nullptr);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(base::Is(bad, ErrInvalidModelReference));
  EXPECT_EQ(bad.Message().rfind("invalid model reference \"Not/A Reference\": ", 0), 0u) << bad.Message();

  // An ordinary container image is refused before anything is stored.
  const std::string config = R"({"architecture":"amd64","os":"linux"})";
  const std::string cd = reg->PutBlob("ns/image", config);
  // The size and digest match the config blob put above, so the image is consistent in itself and
  // its config media type is the reason for the refusal.
  reg->PutManifest("ns/image", "latest", types::MediaTypeOCIManifest,
                   R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":)" +
                       std::to_string(config.size()) + R"(,"digest":")" + cd + R"("},"layers":[]})");
  auto image = client->PullModel(base::Context::Background(), ref("ns/image"), nullptr);
  ASSERT_TRUE(image);
  EXPECT_TRUE(base::Is(image, ErrUnsupportedModelType));
  EXPECT_EQ(image.Message().rfind("config type \"application/vnd.oci.image.config.v1+json\" is unsupported: ", 0), 0u);
  EXPECT_TRUE(client->ListModels().value().empty());
}

// A registry that serves bytes other than the layer's digest never gets them stored.
TEST_F(DistributionTest, RefusesABlobThatDoesNotMatchItsDigest) {
  const std::string r = push("ns/tiny");
  const std::string layer = partial::NewLayer(dir.Join("tiny.gguf"), types::MediaTypeGGUF).value()->Descriptor().Digest;
  // The forged body has exactly the length of the real file, so a size comparison cannot catch it
  // and only the digest can.
  const std::string forged(fs::file_size(dir.Join("tiny.gguf")), 'x');
  // The answer has status 200, so the client sees a successful download with the wrong content
  // rather than an HTTP error.
  reg->Fail("/blobs/" + layer, 200, "application/octet-stream", forged, 5);
  auto err = client->PullModel(base::Context::Background(), r, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("content has digest " + registry::FromBytes(forged)), std::string::npos) << err.Message();
  EXPECT_TRUE(client->ListModels().value().empty());
  // Neither the finished blob nor its ".incomplete" partial file may remain, or a later pull could
  // find the forged bytes under the real digest.
  EXPECT_FALSE(fs::exists(dir.Join("models/blobs/sha256/" + types::DigestHex(layer))));
  EXPECT_FALSE(fs::exists(dir.Join("models/blobs/sha256/" + types::DigestHex(layer) + ".incomplete")));
}

TEST_F(DistributionTest, TwoPullsAtOnceBothEndInTheIndex) {
  const std::string a = push("ns/a"), b = push("ns/b");
  // Each thread writes its own error variable, and both are read after the joins, so no lock is
  // needed.
  base::Error ea, eb;
  std::thread ta([&] { ea = client->PullModel(base::Context::Background(), a, [](std::string_view) {}); });
  std::thread tb([&] { eb = client->PullModel(base::Context::Background(), b, [](std::string_view) {}); });
  // Both threads are joined before any ASSERT: a failed one returns from the test, and destroying
  // a thread that is still joinable ends the process.
  ta.join();
  tb.join();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  auto list = client->ListModels().value();
  // Both names were pushed from the same file, yet two entries are expected; an index update lost
  // between the two pulls would leave one.
  ASSERT_EQ(list.size(), 2u);
}

// skopeo, a registry client of its own, reads our artefact from the registry (a sync from a
// list of its images) and copies it into an OCI layout with its media types and digests unchanged.
TEST_F(DistributionTest, SkopeoCopiesTheArtefactIntoAnOCILayout) {
  push("ns/tiny:q");
  const std::string list = dir.Join("images.yaml");
  // The unnamed stream is closed at the end of this statement, so the list is fully on disk before
  // skopeo reads it.
  std::ofstream(list) << reg->Host() << ":\n  tls-verify: false\n  images:\n    ns/tiny: [\"q\"]\n";
  const std::string synced = dir.Join("synced");
  // With --scoped, skopeo puts the registry host and repository into the destination path, which
  // is why the copy below reads from synced/<host>/ns/tiny:q.
  base::Command sync("skopeo", {"sync", "--scoped", "--preserve-digests", "--src", "yaml", "--dest", "dir", list, synced});
  auto [syncText, syncErr] = sync.CombinedOutput();
  ASSERT_FALSE(syncErr) << syncText;
  const std::string layout = dir.Join("layout");
  // --preserve-digests makes skopeo fail rather than rewrite the manifest, so the digest looked up
  // below must be the one the registry holds.
  base::Command out("skopeo", {"copy", "--preserve-digests", "dir:" + synced + "/" + reg->Host() + "/ns/tiny:q",
                               "oci:" + layout + ":q"});
  auto [text, err] = out.CombinedOutput();
  ASSERT_FALSE(err) << text;
  const std::string digest = reg->ManifestDigest("ns/tiny", "q");
  const std::string index = base::ReadFile(layout + "/index.json").value();
  EXPECT_NE(index.find(digest), std::string::npos) << index;
  auto manifest = types::ParseManifest(base::ReadFile(layout + "/blobs/sha256/" + types::DigestHex(digest)).value());
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  EXPECT_EQ(manifest->Config.MediaType, types::MediaTypeModelConfig);
  ASSERT_EQ(manifest->Layers.size(), 1u);
  EXPECT_EQ(manifest->Layers[0].MediaType, types::MediaTypeGGUF);
  EXPECT_EQ(base::ReadFile(layout + "/blobs/sha256/" + types::DigestHex(manifest->Layers[0].Digest)).value(),
            base::ReadFile(dir.Join("tiny.gguf")).value());
}

// Runs the fixture against a registry that has one account and token authentication. The override
// is private, but SetUp reaches it through the virtual call.
class AuthenticatedDistributionTest : public DistributionTest {
  standins::registry::Options options() override {
    standins::registry::Options o;
    o.users = {{"alice", "secret"}};
    o.token_auth = true;
    return o;
  }
};

TEST_F(AuthenticatedDistributionTest, AnswersUnauthorizedWithoutCredentials) {
  // Nothing was pushed here, so the model is absent as well; the missing login must be what the
  // client reports.
  auto err = client->PullModel(base::Context::Background(), ref("ns/tiny"), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrUnauthorizedAccess)) << err.Message();
  EXPECT_FALSE(base::Is(err, ErrModelNotFound));
}

// The user's saved login for the registry, as the command line keeps it, opens it for pushes and pulls.
TEST_F(AuthenticatedDistributionTest, PushesAndPullsWithTheUsersSavedCredentials) {
  fs::create_directories(dir.Join("config"));
  // The command line's folder is read once per process: the test names its own.
  cli::config::SetDir(dir.Join("config"));
  // The entry's key is the same host text that ref() puts in front of the repository, so the login
  // can be matched to the reference. The file has to exist before the push, which already needs
  // it.
  std::ofstream(dir.Join("config") + "/config.json")
      << R"({"auths":{")" << reg->Host() << R"(":{"auth":"YWxpY2U6c2VjcmV0"}}})";  // alice:secret
  const std::string r = push("ns/tiny:q");
  auto err = client->PullModel(base::Context::Background(), r, nullptr);
  EXPECT_FALSE(err) << err.Message();
}

// Options are given, but none sets the store root, so creation must fail with an error instead of
// choosing a directory.
TEST(DistributionClient, NeedsAStoreRoot) {
  auto c = Client::NewClient({WithUserAgent("a"), WithUserAgent("b")});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "store root path is required");
}

}  // namespace
}  // namespace norvak::lodestow::distribution
