/*
 * Drives a LocalStore on a temporary root and checks the outcome twice over: through the store's
 * own reads and by looking at the files under the root. Images held in memory feed Write, so a
 * test can choose a layer's bytes, the digest it claims and the point where its stream breaks. The
 * fixture opens one store for each test, and names written through it are read back by reference,
 * as an ID or a tag. Further tests write the index by hand, write from several threads, and pack a
 * real GGUF file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "lodestow/gguf/gguf_testing.h"
#include "lodestow/gguf/model.h"
#include "lodestow/store/store.h"
#include "platform/atomicwriter.h"
#include "platform/env_testing.h"

namespace norvak::lodestow::store {
namespace {

namespace fs = std::filesystem;

// A stream of bytes that may fail after `failAfter` bytes.
class bytesReader : public partial::ReadCloser {
 public:
  bytesReader(std::string b, size_t fail_after) : b_(std::move(b)), fail_(fail_after) {}
  base::Error Close() override { return {}; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Tested before the end of the bytes, so a limit equal to the length fails instead of ending
    // normally. With "second layer" and a limit of 3, one read gives "sec" and the next gives the
    // error.
    if (pos_ >= fail_) return base::Error::New("connection reset");
    if (pos_ == b_.size()) return base::ErrEOF;
    // Both checks above have passed, so at least one byte is left before the end and before the
    // limit; a read returns 0 only when asked for 0.
    n = std::min({n, b_.size() - pos_, fail_ - pos_});
    std::memcpy(buf, b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<int64_t> Seek(int64_t, int) override { return base::ErrInvalid; }

 private:
  std::string b_;
  size_t fail_, pos_ = 0;
};

class memLayer : public partial::ImageLayer {
 public:
  // The digest is taken as given and not checked against the bytes, which lets a test make a layer
  // that lies. The default limit of SIZE_MAX is out of reach, so such a stream ends with ErrEOF.
  memLayer(std::string bytes, std::string digest, size_t fail_after = SIZE_MAX)
      : bytes_(std::move(bytes)), digest_(std::move(digest)), fail_(fail_after) {}
  base::Result<std::string> Digest() const override { return digest_; }
  base::Result<std::string> DiffID() const override { return digest_; }
  base::Result<int64_t> Size() const override { return static_cast<int64_t>(bytes_.size()); }
  base::Result<std::string> MediaType() const override { return std::string(types::MediaTypeGGUF); }
  base::Result<std::unique_ptr<partial::ReadCloser>> Uncompressed() const override {
    // Each call starts a new reader at position 0 on its own copy of the bytes, so one layer can
    // be written by several images.
    return std::unique_ptr<partial::ReadCloser>(std::make_unique<bytesReader>(bytes_, fail_));
  }

 private:
  std::string bytes_, digest_;
  size_t fail_;
};

// An image of layers held in memory, whose blobs may claim a digest their bytes do not have.
class memImage : public partial::Image {
 public:
  explicit memImage(std::vector<partial::LayerPtr> layers, std::string created = "2026-12-28T19:00:00Z")
      : layers_(std::move(layers)) {
    // The config depends on the creation time alone, not on the layers: images with the same time
    // share one config blob and differ only in their manifests.
    config_ = R"({"config":{"format":"gguf"},"descriptor":{"created":")" + created + R"("},"rootfs":{"type":"rootfs","diff_ids":[]}})";
  }
  base::Result<std::vector<partial::LayerPtr>> Layers() const override { return layers_; }
  base::Result<std::string> RawConfigFile() const override { return config_; }
  base::Result<std::string> ConfigName() const override { return registry::FromBytes(config_); }
  base::Result<types::Manifest> Manifest() const override { return partial::ManifestForLayers(*this); }
  base::Result<std::string> RawManifest() const override { return types::MarshalManifest(Manifest().value()); }
  // The hash of the marshalled manifest, which the tests expect the store to return as the model's
  // ID.
  base::Result<std::string> Digest() const override { return registry::FromBytes(RawManifest().value()); }
  base::Result<int64_t> Size() const override { return static_cast<int64_t>(RawManifest().value().size()); }
  base::Result<std::string> MediaType() const override { return std::string(types::MediaTypeOCIManifest); }

 private:
  std::vector<partial::LayerPtr> layers_;
  std::string config_;
};

// An honest layer. The same text gives the same digest, so a test can call this again to work out
// a blob's path.
partial::LayerPtr layer(const std::string& bytes) { return std::make_shared<memLayer>(bytes, registry::FromBytes(bytes)); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { s = LocalStore::New(dir.Join("models")).value(); }
  std::string blob(const std::string& digest) { return s->BlobsDir() + "/" + types::DigestHex(digest); }
  std::vector<std::string> tagsOf(const std::string& ref) {
    auto m = s->Read(ref);
    // The marker tells a failed read from a model that is stored without tags, which gives an
    // empty list.
    return m.ok() ? (*m)->Tags() : std::vector<std::string>{"<none>"};
  }
  std::string ids() {
    std::string out;
    for (const auto& e : s->List().value()) out += e.ID.substr(7, 6) + " ";
    return out;
  }
  platform::testing::TempDir dir;
  std::shared_ptr<LocalStore> s;
};

TEST_F(StoreTest, LaysOutANewRootAndLeavesAnOldOneAlone) {
  EXPECT_TRUE(fs::is_directory(s->BlobsDir()));
  EXPECT_TRUE(fs::is_directory(s->ManifestsDir()));
  EXPECT_EQ(s->Version(), "1.0.0");
  EXPECT_EQ(base::ReadFile(s->IndexPath()).value(), "{\n  \"models\": []\n}");
  const auto stamp = fs::last_write_time(s->IndexPath());
  ASSERT_TRUE(LocalStore::New(s->RootPath()).ok());
  // An unchanged write time shows that opening an existing root does not write the index again.
  EXPECT_EQ(fs::last_write_time(s->IndexPath()), stamp);
  fs::remove(s->LayoutPath());
  EXPECT_EQ(s->Version(), "unknown");
}

TEST_F(StoreTest, ReadsAModelByIDDigestAndTag) {
  memImage img({layer("weights")});
  ASSERT_FALSE(s->Write(img, {"ns/model"}));
  const std::string id = img.Digest().value();
  // Four spellings of one model: the bare ID, a name with the digest, the tag with its default
  // written out, and the name with its host.
  for (const std::string& ref : {id, "ns/model@" + id, std::string("ns/model:latest"), std::string("norvak.io/ns/model")}) {
    auto m = s->Read(ref);
    ASSERT_TRUE(m.ok()) << ref << ": " << m.error().Message();
    EXPECT_EQ((*m)->ID().value(), id);
  }
  // Well formed but not stored: the digest decides, so the known name before it must not be enough
  // for a match.
  const std::string other = "ns/model@sha256:" + std::string(64, 'a');
  auto miss = s->Read(other);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Message(), "model with tag " + other + " not found");
  EXPECT_EQ(s->Read(id).value()->GGUFPath().value(), blob(layer("weights")->Digest().value()));
  struct stat st {};
  ASSERT_EQ(::stat(blob(layer("weights")->Digest().value()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A blob whose bytes do not have the digest it claims never gets its final name.
TEST_F(StoreTest, RefusesABlobWhoseBytesDoNotMatchItsDigest) {
  const std::string claimed = registry::FromBytes("the real weights");
  memImage img({std::make_shared<memLayer>("forged weights", claimed)});
  base::Error err = s->Write(img, {"ns/model"});
  ASSERT_TRUE(err);
  // The error names the digest of the bytes that were copied, not the claimed one.
  EXPECT_NE(err.Message().find("content has digest " + registry::FromBytes("forged weights")), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(blob(claimed)));
  EXPECT_FALSE(fs::exists(blob(claimed) + ".incomplete"));
  EXPECT_TRUE(s->List().value().empty());
}

TEST_F(StoreTest, AFailedLayerCopyLeavesNoTemporaryFileAndNoEntry) {
  auto first = layer("first layer");
  // The order matters: the first layer is complete in the store by the time the second breaks
  // after three bytes.
  memImage img({first, std::make_shared<memLayer>("second layer", registry::FromBytes("second layer"), 3)});
  base::Error err = s->Write(img, {"ns/model"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("writing layer content: connection reset"), std::string::npos) << err.Message();
  // A finished blob stays although the write failed; without an index entry no model refers to it.
  EXPECT_TRUE(fs::exists(blob(first->Digest().value())));
  for (const auto& e : fs::directory_iterator(s->BlobsDir())) {
    EXPECT_EQ(e.path().string().find(".incomplete"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(s->List().value().empty());
}

TEST_F(StoreTest, TagsMoveByTheirNormalisedName) {
  memImage a({layer("a")}), b({layer("b")});
  ASSERT_FALSE(s->Write(a, {"ns/model"}));
  // Both names normalise to the tag already there, so nothing is added and the first spelling,
  // "ns/model", stays.
  ASSERT_FALSE(s->AddTags(a.Digest().value(), {"ns/model:latest", "norvak.io/ns/model"}));
  EXPECT_EQ(tagsOf("ns/model"), std::vector<std::string>{"ns/model"});
  ASSERT_FALSE(s->Write(b, {"ns/model:latest"}));
  EXPECT_EQ(tagsOf(a.Digest().value()), std::vector<std::string>{});
  EXPECT_EQ(tagsOf("ns/model").size(), 1u);
  EXPECT_EQ(s->Read("ns/model").value()->ID().value(), b.Digest().value());
  // Storing the same image again keeps one entry and gathers both calls' tags.
  ASSERT_FALSE(s->Write(b, {"ns/other"}));
  EXPECT_EQ(tagsOf("ns/other"), (std::vector<std::string>{"ns/model:latest", "ns/other"}));
  EXPECT_EQ(s->List().value().size(), 2u);
  auto bad = s->AddTags("ns/other", {"Not A Tag"});
  ASSERT_TRUE(bad);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(bad.Message().rfind("tagging model: invalid tag: ", 0), 0u) << bad.Message();
  EXPECT_EQ(s->AddTags("ns/absent", {"ns/x"}).Message(), "tagging model: model not found");
  const std::string before = base::ReadFile(s->IndexPath()).value();
  // Unlike AddTags, removing a malformed tag is no error, and the index keeps its exact bytes.
  ASSERT_FALSE(s->RemoveTags({"Not A Tag"}));
  EXPECT_EQ(base::ReadFile(s->IndexPath()).value(), before);
}

TEST_F(StoreTest, DeletesAModelWithItsLastTagAndKeepsSharedBlobs) {
  auto shared = layer("shared");
  // The later creation time gives the second image a config blob of its own, leaving the "shared"
  // layer as the one blob in common.
  memImage a({shared, layer("own a")}), b({shared, layer("own b")}, "2026-12-28T19:00:01Z");
  ASSERT_FALSE(s->Write(a, {"ns/a", "ns/a:two"}));
  ASSERT_FALSE(s->Write(b, {"ns/b"}));
  const std::string index_before = base::ReadFile(s->IndexPath()).value();
  ASSERT_FALSE(s->Delete("ns/unknown"));
  EXPECT_EQ(base::ReadFile(s->IndexPath()).value(), index_before);
  // By the ID of a tagged model: nothing goes.
  ASSERT_FALSE(s->Delete(a.Digest().value()));
  EXPECT_EQ(tagsOf("ns/a"), (std::vector<std::string>{"ns/a", "ns/a:two"}));
  // One of two tags: the model stays with the other.
  ASSERT_FALSE(s->Delete("ns/a"));
  EXPECT_EQ(tagsOf("ns/a:two"), std::vector<std::string>{"ns/a:two"});
  ASSERT_FALSE(s->Delete("ns/a:two"));
  EXPECT_FALSE(s->Read(a.Digest().value()).ok());
  EXPECT_FALSE(fs::exists(s->ManifestsDir() + "/" + types::DigestHex(a.Digest().value())));
  EXPECT_FALSE(fs::exists(blob(layer("own a")->Digest().value())));
  // The other model still uses this blob, so deleting the first must not take it along.
  EXPECT_TRUE(fs::exists(blob(shared->Digest().value())));
  EXPECT_TRUE(s->Read("ns/b").ok());
}

TEST_F(StoreTest, ReadsNullListsAsEmpty) {
  // Written past the store, to put null where it writes a list itself; the next List reads it from
  // disk.
  ASSERT_FALSE(platform::atomicwriter::WriteFile(s->IndexPath(), R"({"models":null})", 0644));
  EXPECT_TRUE(s->List().value().empty());
  ASSERT_FALSE(platform::atomicwriter::WriteFile(s->IndexPath(),
                              R"({"models":[{"id":"sha256:)" + std::string(64, 'a') + R"(","tags":null,"files":null}]})",
                                                        0644));
  auto l = s->List().value();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].Tags.empty());
}

// Two writers at once, in threads of one process and through separate stores on the root,
// lose no entry of each other's.
TEST_F(StoreTest, ConcurrentWritesAllEndInTheIndex) {
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, so no lock is needed.
  std::vector<base::Error> errs(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto own = LocalStore::New(s->RootPath()).value();
      // All writers race to store the same "shared" blob, while the numbered layer gives each a
      // manifest, and so an entry, of its own.
      memImage img({layer("shared"), layer("weights " + std::to_string(i))});
      errs[i] = own->Write(img, {"ns/m" + std::to_string(i)});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(s->List().value().size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(s->Read("ns/m" + std::to_string(i)).ok()) << i;
}

TEST_F(StoreTest, StoresAPackedGGUFModel) {
  gguf::testing::Write(dir.Join("m.gguf"));
  auto m = gguf::NewModel(dir.Join("m.gguf")).value();
  // The records are received only after Write returns, on this same thread, so the channel needs
  // room for what Write sends.
  ProgressChannel progress(100);
  ASSERT_FALSE(s->Write(*m, {"ns/tiny:q4"}, &progress));
  progress.Close();
  auto first = progress.Recv();
  ASSERT_TRUE(first.has_value());
  // The count includes the model's Size() besides the file: with a Size() of 500 and a file of
  // 1000 bytes, the first record would say 1500.
  EXPECT_EQ(first->Complete, m->Size().value() + static_cast<int64_t>(fs::file_size(dir.Join("m.gguf"))));
  auto stored = s->Read("ns/tiny:q4").value();
  EXPECT_EQ(stored->Config().value().Architecture, "llama");
  EXPECT_EQ(stored->Descriptor().value().Created, m->Descriptor().value().Created);
  EXPECT_EQ(base::ReadFile(stored->GGUFPath().value()).value(), base::ReadFile(dir.Join("m.gguf")).value());
}

}  // namespace
}  // namespace norvak::lodestow::store
